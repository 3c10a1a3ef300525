// db_bench: a command-line load generator for the local database, with the
// flags and output lines of RocksDB's db_bench so figures can be set side by
// side.
//
//   db_bench --benchmarks=fillseq,fillrandom,overwrite,readrandom,readseq,fillsync
//            --num=1000000 --value_size=100 --key_size=16 --threads=1 --db=/tmp/qv_db_bench
//
// Each thread performs --num operations (reads: --reads, writes: --writes
// when set; fillsync: --writes, else a thousandth of --num); keys are drawn from
// 0 .. --num - 1. Output per benchmark, as RocksDB's db_bench prints it:
// "<name> : <micros/op> micros/op <ops/sec> ops/sec <s> seconds <n> operations; <MB/s> MB/s",
// reads adding "(<found> of <n> found)"; micros/op is the average latency per
// thread and ops/sec the total rate.
//
// Keys are those of RocksDB's db_bench: the key number as 8 big-endian bytes,
// padded with '0' to --key_size; with several threads every fillseq thread
// writes keys 0 .. --num - 1, as RocksDB's does. Values are random printable bytes, half of
// each 100-byte piece repeated (compressible to about one half). Every thread
// of every benchmark draws from its own generator, seeded with --seed plus a
// running thread count, so a readrandom does not replay the keys of the fill
// before it; --seed=0 (the default) takes the seed from the clock.
//
// Further benchmarks: "flush" writes the memtables out to table files,
// "reopen" closes the database and times opening it again, "recover" has a
// child process write --num keys and exit without closing (as a crash would
// leave it) and times the open that replays them.
// fillseq, fillrandom and fillsync start from an empty database;
// --use_existing_db=1 opens the directory as it is and the fill benchmarks
// then write into it. The database is left in place after the run, so a
// second run with --use_existing_db=1 reads it after a reopen.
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
  int64_t reads = -1;   // < 0: --num
  int64_t writes = -1;  // < 0: --num
  // RocksDB's db_bench defaults: 4 KiB table blocks, an 8 MiB block cache.
  uint64_t block_size = 4096;
  uint64_t cache_size = 8 << 20;
  uint64_t seed = 0;   // 0: from the clock
};

constexpr db::ColumnFamilyId kCf = 1;

bool parse_flag(const char* arg, const char* name, std::string* out) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *out = arg + n + 1;
  return true;
}

// The key number big-endian in the first min(8, key_size) bytes, then '0's.
void make_key(uint64_t k, uint64_t key_size, std::string* out) {
  out->assign(key_size, '0');
  const uint64_t bytes = std::min<uint64_t>(8, key_size);
  for (uint64_t i = 0; i < bytes; ++i) (*out)[i] = char((k >> ((bytes - i - 1) * 8)) & 0xFF);
}

std::string make_key(uint64_t k, uint64_t key_size) {
  std::string s;
  make_key(k, key_size, &s);
  return s;
}

// At least 1 MiB of 100-byte pieces, each 50 random printable bytes repeated
// to 100; values are consecutive slices of it.
class ValueSource {
 public:
  explicit ValueSource(uint64_t value_size) {
    std::mt19937_64 rng(301);
    const uint64_t size = std::max<uint64_t>(1 << 20, value_size);
    while (data.size() < size) {
      std::string piece(50, ' ');
      for (auto& c : piece) c = char(' ' + rng() % 95);
      data += piece;
      data += piece;
    }
  }
  std::string_view next(uint64_t len, uint64_t* pos) const {
    if (*pos + len > data.size()) *pos = 0;
    std::string_view v(data.data() + *pos, len);
    *pos += len;
    return v;
  }

 private:
  std::string data;
};

uint64_t g_block_size = 4096;
uint64_t g_cache_size = 8 << 20;

std::shared_ptr<db::DbImpl> open_db(const std::string& path, bool sync, bool keep = false) {
  if (!keep) (void)util::default_file_system()->remove_dir_all(path);
  db::DbOptions o;
  o.path = path;
  o.write_sync = sync;
  o.table_options.block_size = g_block_size;
  o.block_cache_size = g_cache_size;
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
  uint64_t bytes = 0;
  double seconds = 0;
};

// Seeds of successive threads, across benchmarks.
uint64_t g_seed_base = 0;
uint64_t g_threads_started = 0;

template <typename Op>
void run(const std::string& name, uint64_t threads, uint64_t ops_per_thread, Op op) {
  std::vector<ThreadResult> results(threads);
  std::vector<std::thread> pool;
  std::atomic<uint64_t> ready{0};
  std::atomic<bool> go{false};
  const auto start_all = Clock::now();
  for (uint64_t t = 0; t < threads; ++t) {
    const uint64_t seed = g_seed_base + g_threads_started++;
    pool.emplace_back([&, t, seed] {
      ready++;
      while (!go.load()) std::this_thread::yield();
      std::mt19937_64 rng(seed);
      const auto start = Clock::now();
      results[t].done = op(t, ops_per_thread, rng, &results[t]);
      results[t].seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto begin = Clock::now();
  go = true;
  for (auto& t : pool) t.join();
  (void)start_all;
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  uint64_t done = 0, found = 0, bytes = 0;
  double thread_seconds = 0;
  for (const auto& r : results) {
    done += r.done;
    found += r.found;
    bytes += r.bytes;
    thread_seconds += r.seconds;
  }
  if (done == 0) done = 1;
  std::string extra;
  if (bytes > 0) extra = fmt::format(" {:6.1f} MB/s", double(bytes) / 1048576.0 / elapsed);
  if (name == "readrandom") extra += fmt::format(" ({} of {} found)", found, done);
  std::printf("%-12s : %11.3f micros/op %.0f ops/sec %.3f seconds %llu operations;%s\n", name.c_str(),
              thread_seconds * 1e6 / double(done), double(done) / elapsed, elapsed, (unsigned long long)done,
              extra.c_str());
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
    } else if (parse_flag(argv[i], "--writes", &v)) {
      f.writes = std::stoll(v);
    } else if (parse_flag(argv[i], "--reads", &v)) {
      f.reads = std::stoll(v);
    } else if (parse_flag(argv[i], "--block_size", &v)) {
      f.block_size = std::stoull(v);
    } else if (parse_flag(argv[i], "--cache_size", &v)) {
      f.cache_size = std::stoull(v);
    } else if (parse_flag(argv[i], "--seed", &v)) {
      f.seed = std::stoull(v);
    } else if (parse_flag(argv[i], "--compression_type", &v)) {
      // Tables are written without compression; only "none" is accepted.
      if (v != "none") {
        std::fprintf(stderr, "--compression_type=%s: only none is supported\n", v.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr,
                   "usage: %s [--benchmarks=fillseq,fillrandom,overwrite,readrandom,readseq,fillsync] [--num=N] "
                   "[--value_size=N] [--key_size=N] [--threads=N] [--db=PATH] [--use_existing_db=0|1] [--reads=N] [--writes=N] "
                   "[--seed=N] [--block_size=N] [--cache_size=N] [--compression_type=none]\n"
                   "       further benchmarks: flush, reopen, recover\n",
                   argv[0]);
      return 2;
    }
  }
  std::printf("Keys:       %llu bytes each\nValues:     %llu bytes each\nEntries:    %llu\nThreads:    %llu\n",
              (unsigned long long)f.key_size, (unsigned long long)f.value_size, (unsigned long long)f.num,
              (unsigned long long)f.threads);
  if (f.seed == 0) {
    f.seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    std::printf("Set seed to %llu because --seed was 0\n", (unsigned long long)f.seed);
  }
  g_seed_base = f.seed;
  g_block_size = f.block_size;
  g_cache_size = f.cache_size;
  const uint64_t reads = f.reads < 0 ? f.num : uint64_t(f.reads);
  const uint64_t writes = f.writes < 0 ? f.num : uint64_t(f.writes);
  std::printf("------------------------------------------------\n");

  std::shared_ptr<db::DbImpl> db = open_db(f.db, false, f.use_existing_db);
  const ValueSource values(f.value_size);
  const uint64_t entry_bytes = f.key_size + f.value_size;
  std::vector<std::string> names;
  for (size_t pos = 0; pos <= f.benchmarks.size();) {
    size_t comma = f.benchmarks.find(',', pos);
    if (comma == std::string::npos) comma = f.benchmarks.size();
    if (comma > pos) names.push_back(f.benchmarks.substr(pos, comma - pos));
    pos = comma + 1;
  }

  for (const auto& name : names) {
    if (name == "fillseq" || name == "fillrandom" || name == "overwrite" || name == "fillsync") {
      const bool sync = name == "fillsync";
      if (name != "overwrite" && !f.use_existing_db) {
        (void)db->close();
        db.reset();
        db = open_db(f.db, sync);
      }
      const bool seq = name == "fillseq";
      // fillsync: --writes when given, else a thousandth of --num.
      const uint64_t n = sync && f.writes < 0 ? std::max<uint64_t>(1, f.num / 1000) : writes;
      run(name, f.threads, n, [&](uint64_t, uint64_t n, std::mt19937_64& rng, ThreadResult* r) {
        std::string key;
        uint64_t pos = 0;
        for (uint64_t i = 0; i < n; ++i) {
          make_key(seq ? i : rng() % f.num, f.key_size, &key);
          if (!db->put(kCf, key, values.next(f.value_size, &pos))) std::abort();
        }
        r->bytes = n * entry_bytes;
        return n;
      });
    } else if (name == "readrandom") {
      run(name, f.threads, reads, [&](uint64_t, uint64_t n, std::mt19937_64& rng, ThreadResult* res) {
        std::string key;
        for (uint64_t i = 0; i < n; ++i) {
          make_key(rng() % f.num, f.key_size, &key);
          auto r = db->get(kCf, key);
          if (r && *r) {
            ++res->found;
            res->bytes += key.size() + (*r)->size();
          }
        }
        return n;
      });
    } else if (name == "readseq") {
      run(name, f.threads, reads, [&](uint64_t, uint64_t n, std::mt19937_64&, ThreadResult* res) {
        auto it = db->new_iterator(kCf, std::nullopt);
        if (!it) std::abort();
        uint64_t i = 0;
        for ((*it)->seek_to_first(); (*it)->valid() && i < n; (*it)->next(), ++i) {
          res->bytes += (*it)->key().size() + (*it)->value().size();
        }
        res->found = i;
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
        uint64_t pos = 0;
        for (uint64_t i = 0; i < f.num; ++i) {
          if (!crash_db->put(kCf, make_key(i, f.key_size), values.next(f.value_size, &pos))) ::_exit(1);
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
  // The database stays in place, as RocksDB's db_bench leaves it.
  (void)db->close();
  db.reset();
  return 0;
}
