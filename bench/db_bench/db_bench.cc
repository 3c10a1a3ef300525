// db_bench: a command-line load generator for the local database, with the
// flags and output lines of RocksDB's db_bench so figures can be set side by
// side.
//
//   db_bench --benchmarks=fillseq,fillrandom,overwrite,readrandom,readseq,fillsync \
//            --num=1000000 --value_size=100 --key_size=16 --threads=1 --db=/tmp/qv_db_bench
//
// Each thread performs --num operations (fillsync: --num / 1000). Output per
// benchmark: "<name> : <micros/op> micros/op <ops/sec> ops/sec", where
// micros/op is the average latency per thread and ops/sec the total rate.
//
// Further benchmarks: "flush" writes the memtables out to table files,
// "reopen" closes the database and times opening it again, "recover" has a
// child process write --num keys and exit without closing (as a crash would
// leave it) and times the open that replays them.
// --use_existing_db=1 opens the directory as it is and leaves it in place;
// the fill benchmarks then write into the existing database.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "db/db_impl.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

struct Flags {
  std::string benchmarks = "fillseq,fillrandom,overwrite,readrandom,readseq";
  uint64_t num = 1000000;
  uint64_t value_size = 100;
  uint64_t key_size = 16;
  uint64_t threads = 1;
  std::string db = "/tmp/qv_db_bench";
  bool use_existing_db = false;
};

constexpr db::ColumnFamilyId kCf = 1;

bool parse_flag(const char* arg, const char* name, std::string* out) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *out = arg + n + 1;
  return true;
}

std::string make_key(uint64_t k, uint64_t key_size) {
  std::string s = fmt::format("{:0{}}", k, key_size);
  if (s.size() > key_size) s = s.substr(s.size() - key_size);
  return s;
}

std::shared_ptr<db::DbImpl> open_db(const std::string& path, bool sync, bool keep = false) {
  if (!keep) (void)util::default_file_system()->remove_dir_all(path);
  db::DbOptions o;
  o.path = path;
  o.write_sync = sync;
  o.column_families = {{kCf, "default", db::ColumnFamilyType::User, nullptr}};
  auto r = db::DbImpl::open(o);
  if (!r) {
    std::fprintf(stderr, "open %s failed: %s\n", path.c_str(), r.error().to_string().c_str());
    std::exit(1);
  }
  return *r;
}

struct ThreadResult {
  uint64_t done = 0;
  uint64_t found = 0;
  double seconds = 0;
};

template <typename Op>
void run(const std::string& name, uint64_t threads, uint64_t ops_per_thread, Op op) {
  std::vector<ThreadResult> results(threads);
  std::vector<std::thread> pool;
  std::atomic<uint64_t> ready{0};
  std::atomic<bool> go{false};
  const auto start_all = Clock::now();
  for (uint64_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready++;
      while (!go.load()) std::this_thread::yield();
      std::mt19937_64 rng(301 + t);
      const auto start = Clock::now();
      results[t].done = op(t, ops_per_thread, rng, &results[t].found);
      results[t].seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto begin = Clock::now();
  go = true;
  for (auto& t : pool) t.join();
  (void)start_all;
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  uint64_t done = 0, found = 0;
  double thread_seconds = 0;
  for (const auto& r : results) {
    done += r.done;
    found += r.found;
    thread_seconds += r.seconds;
  }
  if (done == 0) done = 1;
  std::string extra;
  if (name.starts_with("read")) extra = fmt::format(" ({} of {} found)", found, done);
  std::printf("%s : %.3f micros/op %.0f ops/sec%s\n", name.c_str(), thread_seconds * 1e6 / double(done),
              double(done) / elapsed, extra.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (parse_flag(argv[i], "--benchmarks", &v)) {
      f.benchmarks = v;
    } else if (parse_flag(argv[i], "--num", &v)) {
      f.num = std::stoull(v);
    } else if (parse_flag(argv[i], "--value_size", &v)) {
      f.value_size = std::stoull(v);
    } else if (parse_flag(argv[i], "--key_size", &v)) {
      f.key_size = std::stoull(v);
    } else if (parse_flag(argv[i], "--threads", &v)) {
      f.threads = std::max<uint64_t>(1, std::stoull(v));
    } else if (parse_flag(argv[i], "--db", &v)) {
      f.db = v;
    } else if (parse_flag(argv[i], "--use_existing_db", &v)) {
      f.use_existing_db = v == "1" || v == "true";
    } else {
      std::fprintf(stderr,
                   "usage: %s [--benchmarks=fillseq,fillrandom,overwrite,readrandom,readseq,fillsync] [--num=N] "
                   "[--value_size=N] [--key_size=N] [--threads=N] [--db=PATH] [--use_existing_db=0|1]\n"
                   "       further benchmarks: flush, reopen, recover\n",
                   argv[0]);
      return 2;
    }
  }
  std::printf("Keys:       %llu bytes each\nValues:     %llu bytes each\nEntries:    %llu\nThreads:    %llu\n",
              (unsigned long long)f.key_size, (unsigned long long)f.value_size, (unsigned long long)f.num,
              (unsigned long long)f.threads);
  std::printf("------------------------------------------------\n");

  std::shared_ptr<db::DbImpl> db = open_db(f.db, false, f.use_existing_db);
  const std::string value(f.value_size, 'x');
  std::vector<std::string> names;
  for (size_t pos = 0; pos <= f.benchmarks.size();) {
    size_t comma = f.benchmarks.find(',', pos);
    if (comma == std::string::npos) comma = f.benchmarks.size();
    if (comma > pos) names.push_back(f.benchmarks.substr(pos, comma - pos));
    pos = comma + 1;
  }

  for (const auto& name : names) {
    if (name == "fillseq" || name == "fillrandom" || name == "overwrite") {
      if (name != "overwrite" && !f.use_existing_db) db = open_db(f.db, false);
      const bool seq = name == "fillseq";
      run(name, f.threads, f.num, [&](uint64_t t, uint64_t n, std::mt19937_64& rng, uint64_t*) {
        for (uint64_t i = 0; i < n; ++i) {
          const uint64_t k = seq ? t * n + i : rng() % f.num;
          if (!db->put(kCf, make_key(k, f.key_size), value)) std::abort();
        }
        return n;
      });
    } else if (name == "fillsync") {
      auto sync_db = open_db(f.db + "-sync", true);
      run(name, f.threads, std::max<uint64_t>(1, f.num / 1000),
          [&](uint64_t, uint64_t n, std::mt19937_64& rng, uint64_t*) {
            for (uint64_t i = 0; i < n; ++i) {
              if (!sync_db->put(kCf, make_key(rng() % f.num, f.key_size), value)) std::abort();
            }
            return n;
          });
      (void)sync_db->close();
      (void)util::default_file_system()->remove_dir_all(f.db + "-sync");
    } else if (name == "readrandom") {
      run(name, f.threads, f.num, [&](uint64_t, uint64_t n, std::mt19937_64& rng, uint64_t* found) {
        for (uint64_t i = 0; i < n; ++i) {
          auto r = db->get(kCf, make_key(rng() % f.num, f.key_size));
          if (r && *r) ++*found;
        }
        return n;
      });
    } else if (name == "readseq") {
      run(name, f.threads, f.num, [&](uint64_t, uint64_t n, std::mt19937_64&, uint64_t* found) {
        auto it = db->new_iterator(kCf, std::nullopt);
        if (!it) std::abort();
        uint64_t i = 0;
        for ((*it)->seek_to_first(); (*it)->valid() && i < n; (*it)->next(), ++i) ++*found;
        return i;
      });
    } else if (name == "flush") {
      const auto t0 = Clock::now();
      if (auto st = db->flush(kCf); !st) {
        std::fprintf(stderr, "flush failed: %s\n", st.error().to_string().c_str());
        std::exit(1);
      }
      std::printf("flush : %.3f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else if (name == "reopen") {
      (void)db->close();
      db.reset();
      const auto t0 = Clock::now();
      db = open_db(f.db, false, true);
      std::printf("reopen : %.3f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else if (name == "recover") {
      const std::string path = f.db + "-recover";
      const pid_t child = ::fork();
      if (child == 0) {
        auto crash_db = open_db(path, false);
        for (uint64_t i = 0; i < f.num; ++i) {
          if (!crash_db->put(kCf, make_key(i, f.key_size), value)) ::_exit(1);
        }
        ::_exit(0);  // no close, no destructors: what a crash leaves behind
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "recover: the writer failed\n");
        std::exit(1);
      }
      const auto t0 = Clock::now();
      auto recovered = open_db(path, false, true);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      auto last = recovered->get(kCf, make_key(f.num - 1, f.key_size));
      std::printf("recover : %.3f ms to open after %llu keys without a clean close (last key %s)\n", ms,
                  (unsigned long long)f.num, last && *last ? "found" : "MISSING");
      (void)recovered->close();
      recovered.reset();
      (void)util::default_file_system()->remove_dir_all(path);
    } else {
      std::fprintf(stderr, "unknown benchmark '%s'\n", name.c_str());
    }
  }
  (void)db->close();
  db.reset();
  if (!f.use_existing_db) (void)util::default_file_system()->remove_dir_all(f.db);
  return 0;
}
