// Runs the quorvane-vusk executable as a user would: command-line options,
// a full start on a temporary data directory with reserved ports (see
// ReservedPorts), a /metrics scrape, a second instance refused by the
// directory lock, each taken port's outcome, and a clean stop on SIGINT.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "boot/cli.h"
#include "util/test_temp_dir.h"

extern char** environ;

namespace quorvane {
namespace {

using namespace std::chrono_literals;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A child process of the executable with its output in files.
class Child {
 public:
  // env: variables set (or replaced) in the child; unset: variables removed;
  // cwd: the child's working directory (empty: this process's).
  Child(std::vector<std::string> args, const std::map<std::string, std::string>& env, const std::string& out_path,
        const std::string& err_path, const std::set<std::string>& unset = {}, const std::string& cwd = {})
      : out_path(out_path), err_path(err_path) {
    args.insert(args.begin(), QV_EXECUTABLE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (!env.contains(name) && !unset.contains(name)) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    int rc = posix_spawn(&pid, QV_EXECUTABLE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid = -1;
  }
  ~Child() {
    if (pid > 0 && !exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The exit status, or -1 when the process did not exit in time (or died by
  // a signal).
  int wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void signal(int sig) { ::kill(pid, sig); }
  std::string out() const { return read_all(out_path); }
  std::string err() const { return read_all(err_path); }

  pid_t pid = -1;

 private:
  std::string out_path, err_path;
  bool exited = false;
};

// Ports for one start of the executable, which needs to know its internal
// ports before it starts (its readiness probes connect to them), so it cannot
// bind port 0 itself. The ports are taken below the kernel's ephemeral range,
// where no listener or client that asks for port 0 ever lands, and each is
// reserved with a lock file under /tmp, held until the object goes away, so
// that tests running at the same time (also from other build trees) never
// pick the same one. A port is taken only when it can be bound right now.
class ReservedPorts : public std::vector<uint16_t> {
 public:
  ReservedPorts() = default;
  ReservedPorts(ReservedPorts&& other) noexcept
      : std::vector<uint16_t>(std::move(other)), locks(std::move(other.locks)) {
    other.locks.clear();
  }
  ReservedPorts& operator=(ReservedPorts&&) = delete;
  ~ReservedPorts() {
    for (int fd : locks) ::close(fd);
  }

  static ReservedPorts take(size_t n) {
    ReservedPorts ports;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    asio::io_context io;
    for (int attempt = 0; ports.size() < n && attempt < 10000; ++attempt) {
      auto port = static_cast<uint16_t>(pick(random));
      if (std::find(ports.begin(), ports.end(), port) != ports.end()) continue;
      std::string lock_path = "/tmp/quorvane-test-port-" + std::to_string(port) + ".lock";
      int fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      asio::ip::tcp::acceptor probe(io);
      std::error_code ec;
      asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
      probe.open(endpoint.protocol(), ec);
      if (!ec) probe.bind(endpoint, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      ports.push_back(port);
      ports.locks.push_back(fd);
    }
    return ports;
  }

 private:
  std::vector<int> locks;
};

ReservedPorts free_ports(size_t n) { return ReservedPorts::take(n); }

// Waits (30 s at most) until the gateway's gRPC listener is up.
::testing::AssertionResult gateway_listens(Child& server) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.err().find("Gateway gRPC server listening on") != std::string::npos) {
      return ::testing::AssertionSuccess();
    }
    if (server.wait(20ms) != -1) return ::testing::AssertionFailure() << "server exited early:\n" << server.err();
  }
  return ::testing::AssertionFailure() << "the gateway did not listen within 30 s:\n" << server.err();
}

class Executable : public ::testing::Test {
 protected:
  quorvane::testing::TempDir tmp{"e2e"};

  // The environment of a full start on ports the operating system chose:
  // ports[0..2] metadata, data, Raft; [3] metrics; [4..6] gateway gRPC,
  // management, Redis.
  std::map<std::string, std::string> start_env(const std::vector<uint16_t>& ports) {
    return {
        {"QUORVANE_VUSK_META_PORT", std::to_string(ports[0])},
        {"QUORVANE_VUSK_DATA_PORT", std::to_string(ports[1])},
        {"QUORVANE_VUSK_RAFT_PORT", std::to_string(ports[2])},
        {"QUORVANE_VUSK_METRICS_ADDR", "127.0.0.1:" + std::to_string(ports[3])},
        {"GATEWAY_ADDR", "127.0.0.1:" + std::to_string(ports[4])},
        {"GATEWAY_MGMT_ADDR", "127.0.0.1:" + std::to_string(ports[5])},
        {"GATEWAY_REDIS_ADDR", "127.0.0.1:" + std::to_string(ports[6])},
        {"QUORVANE_MODEL_ROOT", tmp.file("no-models")},
        {"HOME", tmp.str()},
    };
  }

  int run(std::vector<std::string> args, std::string* out, std::string* err) {
    Child c(std::move(args), {}, tmp.file("cli.out"), tmp.file("cli.err"));
    int status = c.wait(20s);
    *out = c.out();
    *err = c.err();
    return status;
  }
};

TEST_F(Executable, CommandLineOptions) {
  std::string out, err;
  EXPECT_EQ(run({"-V"}, &out, &err), 0);
  EXPECT_EQ(out, "quorvane-vusk 0.1.7\n");
  EXPECT_EQ(run({"--version"}, &out, &err), 0);
  EXPECT_EQ(out, "quorvane-vusk 0.1.7\n");

  EXPECT_EQ(run({"-h"}, &out, &err), 0);
  EXPECT_EQ(out.size(), 1913u);
  EXPECT_EQ(out, boot::help_text());
  EXPECT_EQ(run({tmp.file("never-created"), "--help"}, &out, &err), 0);
  EXPECT_EQ(out, boot::help_text());
  EXPECT_FALSE(std::filesystem::exists(tmp.file("never-created"))) << "help creates nothing";

  struct Rejected {
    std::vector<std::string> args;
    std::string named;
  };
  const Rejected rejected[] = {{{"-x"}, "-x"},
                               {{"-v"}, "-v"},
                               {{"--fetch-models"}, "--fetch-models"},
                               {{"--no-auth"}, "--no-auth"},
                               {{"-x", "-V"}, "-x"}};
  for (const auto& r : rejected) {
    EXPECT_EQ(run(r.args, &out, &err), 2) << r.named;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "error: unknown option '" + r.named + "'\n\n" + std::string(boot::help_text()));
  }
  // A data directory that is not UTF-8 is refused, not used as a path.
  EXPECT_EQ(run({tmp.file("bad\xff")}, &out, &err), 2);
  EXPECT_EQ(err, "error: argument is not valid UTF-8: " + tmp.file("bad") + "\\xff\n");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("bad\xff")));

  EXPECT_EQ(run({"-V", "-x"}, &out, &err), 0) << "the first option decides";
  EXPECT_EQ(out, "quorvane-vusk 0.1.7\n");
}

TEST_F(Executable, StartsScrapesRefusesSecondInstanceAndStopsCleanly) {
  auto ports = free_ports(7);
  const std::string data_dir = tmp.file("data");
  const std::map<std::string, std::string> env = start_env(ports);
  Child server({data_dir}, env, tmp.file("a.out"), tmp.file("a.err"), {"QUORVANE_LOG"});
  ASSERT_GT(server.pid, 0);

  // Up once the gateway's gRPC port is reached and /metrics answers.
  httplib::Client metrics("127.0.0.1", ports[3]);
  std::string body;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.err().find("Gateway gRPC server listening on") != std::string::npos) {
      if (auto res = metrics.Get("/metrics"); res && res->status == 200) {
        body = res->body;
        break;
      }
    }
    ASSERT_EQ(server.wait(50ms), -1) << "server exited early:\n" << server.err();
  }
  ASSERT_FALSE(body.empty()) << server.err();

  // Every family once, in name order, and no empty family.
  std::vector<std::string> families;
  std::istringstream lines(body);
  std::string line;
  std::map<std::string, int> samples;
  while (std::getline(lines, line)) {
    if (line.starts_with("# HELP ")) {
      families.push_back(line.substr(7, line.find(' ', 7) - 7));
    } else if (!line.starts_with("#") && !line.empty()) {
      ASSERT_FALSE(families.empty());
      ++samples[families.back()];
    }
  }
  EXPECT_TRUE(std::is_sorted(families.begin(), families.end()));
  EXPECT_EQ(std::set<std::string>(families.begin(), families.end()).size(), families.size());
  for (const auto& f : families) EXPECT_GT(samples[f], 0) << f;
  for (const char* f : {"quorvane_wal_bytes_written_total", "quorvane_block_cache_hits_total",
                        "quorvane_lsm_flush_queue_depth", "quorvane_triple_dict_total",
                        "quorvane_triple_rows_staged"}) {
    EXPECT_NE(std::find(families.begin(), families.end(), f), families.end()) << f;
  }
  // Labelled families show no block until their first series.
  for (const char* f : {"quorvane_raft_is_leader", "quorvane_rerank_duration_seconds", "quorvane_lsm_l0_files",
                        "quorvane_lsm_compactor_active_threads", "quorvane_cross_shard_resolve_total"}) {
    EXPECT_EQ(std::find(families.begin(), families.end(), f), families.end()) << f;
  }
  // The series created when the endpoint starts, at zero.
  for (const char* sample : {"quorvane_triple_dict_total{outcome=\"hit\"} 0\n",
                             "quorvane_triple_dict_total{outcome=\"miss\"} 0\n",
                             "quorvane_triple_literal_dict_total{outcome=\"miss\"} 0\n",
                             "quorvane_triple_rows_staged_count{kind=\"triple_put\"} 0\n",
                             "quorvane_gtriple_batch_rows_bucket{kind=\"convergence\",le=\"+Inf\"} 0\n",
                             "quorvane_block_cache_evictions_total 0\n", "quorvane_lsm_flush_queue_depth 0\n"}) {
    EXPECT_NE(body.find(std::string("\n") + sample), std::string::npos) << sample;
  }
  // One TYPE line per family.
  size_t type_lines = 0;
  for (size_t at = body.find("# TYPE "); at != std::string::npos; at = body.find("# TYPE ", at + 1)) ++type_lines;
  EXPECT_EQ(type_lines, families.size());

  // A second instance on the same directory is refused by the lock.
  Child second({data_dir}, env, tmp.file("b.out"), tmp.file("b.err"), {"QUORVANE_LOG"});
  EXPECT_EQ(second.wait(30s), 1);
  EXPECT_NE(second.err().find("Error: data dir " + data_dir + "/node is already locked by another raft_engine "
                              "process \xE2\x80\x94 refusing to start"),
            std::string::npos)
      << second.err();

  server.signal(SIGINT);
  EXPECT_EQ(server.wait(30s), 0) << server.err();
  std::string log = server.err();
  EXPECT_NE(log.find("[INFO] quorvane::boot: Received SIGINT, shutting down\xE2\x80\xA6\n"), std::string::npos);
  EXPECT_NE(log.find("[INFO] quorvane::boot::gateway: Gateway shut down cleanly.\n"), std::string::npos);
  EXPECT_TRUE(log.ends_with("[INFO] quorvane_vusk: quorvane-vusk shut down cleanly.\n")) << log;
  EXPECT_TRUE(std::filesystem::exists(data_dir + "/metadata"));
  EXPECT_TRUE(std::filesystem::exists(data_dir + "/node/LOCK"));
}

// A port taken by another program: a gRPC server with gRPC's default
// settings, which turn SO_REUSEPORT on (so a listener that also asked for it
// would silently share the port).
class PortHolder {
 public:
  explicit PortHolder(uint16_t port) {
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&service);
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &bound);
    server = builder.BuildAndStart();
  }
  ~PortHolder() {
    if (server) server->Shutdown();
  }
  bool holds() const { return server != nullptr && bound != 0; }

 private:
  grpc::CallbackGenericService service;
  std::unique_ptr<grpc::Server> server;
  int bound = 0;
};

// Each port of the process taken in turn: the node-to-node listeners, the
// gateway's gRPC and management listeners are fatal (status 1, with the
// role's line or the error); Redis and metrics are logged and the process
// runs on. No port is ever shared, and a failure never reads as a signal.
TEST_F(Executable, EachTakenPortHasItsOutcome) {
  struct Case {
    const char* name;
    size_t taken;            // index into the ports of start_env
    bool fatal;
    std::string expected;    // a line (part) of the log, {} = the taken port
  };
  const Case cases[] = {
      {"metadata", 0, true, "[ERROR] quorvane_vusk: [vusk] metadata role failed: failed to bind metadata listener on 127.0.0.1:{}"},
      {"data", 1, true, "[ERROR] quorvane_vusk: [vusk] data-node role failed: failed to bind data node listener on 127.0.0.1:{}"},
      {"raft", 2, true, "[ERROR] quorvane_vusk: [vusk] data-node role failed: failed to bind Raft listener on 127.0.0.1:{}"},
      {"metrics", 3, false, "[ERROR] quorvane::metrics: Failed to bind metrics server on 127.0.0.1:{}: Address already in use (os error 98)"},
      {"gateway", 4, true, "Error: transport error: failed to bind 127.0.0.1:{}"},
      {"management", 5, true, "Error: Address already in use (os error 98)"},
      {"redis", 6, false, "[ERROR] quorvane::boot::gateway: Redis server error: Address already in use (os error 98)"},
  };
  int run_index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ports = free_ports(7);
    PortHolder holder(ports[c.taken]);
    ASSERT_TRUE(holder.holds());
    std::string expected = c.expected;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, std::to_string(ports[c.taken]));

    const std::string run = "port" + std::to_string(run_index++);
    Child server({tmp.file(run)}, start_env(ports), tmp.file(run + ".out"), tmp.file(run + ".err"), {"QUORVANE_LOG"});
    ASSERT_GT(server.pid, 0);
    if (c.fatal) {
      EXPECT_EQ(server.wait(60s), 1) << server.err();
    } else {
      ASSERT_TRUE(gateway_listens(server));
      server.signal(SIGINT);
      EXPECT_EQ(server.wait(30s), 0) << server.err();
    }
    const std::string log = server.err();
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    if (c.fatal) {
      EXPECT_EQ(log.find("Received SIGINT"), std::string::npos) << log;
    }
  }
}

// A gateway that fails to start stops the data node with the real reason,
// not with a signal line, and the process still holds its LOCK while the
// data node closes.
TEST_F(Executable, GatewayFailureStopsTheDataNodeWithItsReason) {
  auto ports = free_ports(7);
  PortHolder holder(ports[4]);
  ASSERT_TRUE(holder.holds());
  const std::string data_dir = tmp.file("gw");
  Child server({data_dir}, start_env(ports), tmp.file("gw.out"), tmp.file("gw.err"), {"QUORVANE_LOG"});
  ASSERT_EQ(server.wait(60s), 1) << server.err();
  const std::string log = server.err();
  const std::string reason = "transport error: failed to bind 127.0.0.1:" + std::to_string(ports[4]);
  EXPECT_NE(log.find("[INFO] quorvane::boot: Shutting down: " + reason + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Shutdown signal received, closing shards"), std::string::npos) << log;
  EXPECT_EQ(log.find("Received SIGINT"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("Error: " + reason + "\n")) << log;
}

// The lines of a log whose target begins with prefix, at one level.
std::vector<std::string> lines_of(const std::string& log, const std::string& level, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  std::string line;
  const std::string marker = " [" + level + "] ";
  while (std::getline(lines, line)) {
    size_t at = line.find(marker);
    if (at != std::string::npos && line.compare(at + marker.size(), prefix.size(), prefix) == 0) {
      found.push_back(line);
    }
  }
  return found;
}

// QUORVANE_LOG lets DEBUG records through for the targets it names, and only
// for those; without it the executable logs INFO and above.
TEST_F(Executable, LogFilterVariableSelectsTargetsAndLevels) {
  struct Case {
    std::optional<std::string> filter;  // nullopt: the variable is unset
    bool boot_debug;                    // DEBUG lines of quorvane::boot shown
    bool other_info;                    // INFO lines of quorvane_vusk shown
  };
  const Case cases[] = {
      {std::nullopt, false, true},
      {"quorvane::boot=debug", true, true},
      {"warn,quorvane::boot=debug", true, false},
      {"quorvane::metrics=debug", false, true},
      {"debug", true, true},
  };
  int run_index = 0;
  for (const auto& c : cases) {
    const std::string label = c.filter.value_or("(unset)");
    SCOPED_TRACE(label);
    auto ports = free_ports(7);
    auto env = start_env(ports);
    std::set<std::string> unset;
    if (c.filter) {
      env["QUORVANE_LOG"] = *c.filter;
    } else {
      unset.insert("QUORVANE_LOG");
    }
    const std::string run = std::to_string(run_index++);
    Child server({tmp.file("data" + run)}, env, tmp.file(run + ".out"), tmp.file(run + ".err"), unset);
    ASSERT_GT(server.pid, 0);
    ASSERT_TRUE(gateway_listens(server));
    server.signal(SIGINT);
    ASSERT_EQ(server.wait(30s), 0) << server.err();
    const std::string log = server.err();
    ASSERT_NE(log.find("Gateway gRPC server listening on"), std::string::npos) << log;

    auto boot_debug = lines_of(log, "DEBUG", "quorvane::boot");
    if (c.boot_debug) {
      const std::string meta = "[DEBUG] quorvane::boot::readiness: metadata plane ready on 127.0.0.1:" +
                               std::to_string(ports[0]) + " after ";
      const std::string node = "[DEBUG] quorvane::boot::readiness: data node ready on 127.0.0.1:" +
                               std::to_string(ports[1]) + " after ";
      EXPECT_NE(log.find(meta), std::string::npos) << log;
      EXPECT_NE(log.find(node), std::string::npos) << log;
    } else {
      EXPECT_TRUE(boot_debug.empty()) << boot_debug.front();
    }
    if (c.filter == "quorvane::boot=debug") {
      EXPECT_EQ(lines_of(log, "DEBUG", "").size(), boot_debug.size()) << "DEBUG of other targets:\n" << log;
    }
    if (!c.filter) {
      EXPECT_TRUE(lines_of(log, "DEBUG", "").empty()) << log;
    }
    EXPECT_EQ(!lines_of(log, "INFO", "quorvane_vusk").empty(), c.other_info) << log;
    EXPECT_FALSE(lines_of(log, "INFO", "quorvane::boot").empty()) << "quorvane::boot keeps its INFO lines";
  }
}

// QUORVANE_VUSK_DIR set to the empty text makes the working directory the
// data directory: the roles use ./metadata and ./node there.
TEST_F(Executable, EmptyDataDirIsTheWorkingDirectory) {
  auto ports = free_ports(7);
  auto env = start_env(ports);
  env["QUORVANE_VUSK_DIR"] = "";
  const std::string cwd = tmp.file("cwd");
  std::filesystem::create_directories(cwd);
  Child server({}, env, tmp.file("c.out"), tmp.file("c.err"), {"QUORVANE_LOG"}, cwd);
  ASSERT_GT(server.pid, 0);
  ASSERT_TRUE(gateway_listens(server));
  server.signal(SIGINT);
  ASSERT_EQ(server.wait(30s), 0) << server.err();
  EXPECT_NE(server.err().find("[INFO] quorvane::boot::data_node: acquired exclusive lock on node/LOCK\n"),
            std::string::npos)
      << server.err();
  EXPECT_TRUE(std::filesystem::exists(cwd + "/node/LOCK"));
  EXPECT_TRUE(std::filesystem::is_directory(cwd + "/metadata"));
}

}  // namespace
}  // namespace quorvane
