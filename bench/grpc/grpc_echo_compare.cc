// GrpcServer beside a plain gRPC C++ callback service, serving the same unary
// echo of a 100-byte value over one loopback connection.
//
//   grpc_echo_compare [seconds per run, default 5]
//   grpc_echo_compare <seconds> <plain|generic> <in flight>   one run only
//
// Each server runs in a child process of its own (this program started with
// --serve plain|generic), so that its CPU time can be read from /proc apart
// from the client's. The client is the same for both: gRPC's generic stub
// with 1 or 64 calls in flight, each completion starting the next call. For
// every run it prints the calls per second and the server's CPU time per call
// (user + system), then the generic server's figures relative to the plain
// one's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "echo.grpc.pb.h"
#include "echo.pb.h"
#include "network/grpc/server.h"
#include "util/runtime.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using quorvane::bench::EchoReply;
using quorvane::bench::EchoRequest;

constexpr const char* kPath = "/quorvane.bench.Echo/Call";

// The plain service: the generated callback API, answering inline.
class PlainEcho final : public quorvane::bench::Echo::CallbackService {
  grpc::ServerUnaryReactor* Call(grpc::CallbackServerContext* context, const EchoRequest* request,
                                 EchoReply* reply) override {
    reply->set_value(request->value());
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// Waits until standard input closes (the parent is done with this server).
void wait_for_stdin_eof() {
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
}

int serve(const std::string& kind) {
  if (kind == "plain") {
    PlainEcho service;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    if (!server || port == 0) return 1;
    std::printf("PORT %d\n", port);
    std::fflush(stdout);
    wait_for_stdin_eof();
    server->Shutdown();
    return 0;
  }
  if (kind == "generic") {
    namespace qg = quorvane::network::grpc;
    quorvane::util::Runtime runtime;  // one worker per logical processor
    auto service = std::make_shared<qg::Service>("quorvane.bench.Echo", qg::cluster_message_limits());
    service->unary<EchoRequest, EchoReply>(
        "Call", [](qg::CallContext&, EchoRequest request) -> asio::awaitable<qg::CallResult<EchoReply>> {
          EchoReply reply;
          reply.set_value(std::move(*request.mutable_value()));
          co_return reply;
        });
    qg::Router router;
    router.mount(service);
    auto server = qg::GrpcServer::start("127.0.0.1:0", std::move(router), runtime.executor());
    if (!server) return 1;
    std::printf("PORT %d\n", (*server)->port());
    std::fflush(stdout);
    wait_for_stdin_eof();
    (*server)->shutdown();
    server->reset();
    runtime.shutdown();
    return 0;
  }
  return 2;
}

// A server child process: its pid, its port and the pipe that keeps it up.
struct Child {
  pid_t pid = -1;
  int port = 0;
  int stdin_fd = -1;

  static Child start(const std::string& kind) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = "/proc/self/exe";
    std::vector<char*> argv = {self.data(), const_cast<char*>("--serve"), const_cast<char*>(kind.c_str()), nullptr};
    Child child;
    if (posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    child.stdin_fd = in[1];
    FILE* from = ::fdopen(out[0], "r");
    if (std::fscanf(from, "PORT %d", &child.port) != 1) std::abort();
    std::fclose(from);
    return child;
  }

  // User + system CPU time of the whole process, in seconds.
  double cpu_seconds() const {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  void stop() {
    ::close(stdin_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// Keeps `in_flight` echo calls running until told to stop.
class Driver {
 public:
  Driver(int port, int in_flight)
      : stub(grpc::CreateChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials())) {
    EchoRequest request;
    request.set_value(std::string(100, 'v'));
    std::string bytes = request.SerializeAsString();
    grpc::Slice slice(bytes);
    payload = grpc::ByteBuffer(&slice, 1);
    for (int i = 0; i < in_flight; ++i) slots.push_back(std::make_unique<Slot>());
  }

  void start() {
    running = static_cast<int>(slots.size());
    for (auto& slot : slots) issue(*slot);
  }

  uint64_t completed() const { return done.load(std::memory_order_relaxed); }
  uint64_t failures() const { return failed.load(std::memory_order_relaxed); }

  void stop() {
    stopping.store(true);
    std::unique_lock lock(mutex);
    drained.wait(lock, [&] { return running == 0; });
  }

 private:
  struct Slot {
    std::unique_ptr<grpc::ClientContext> context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer response;
  };

  void issue(Slot& slot) {
    slot.context = std::make_unique<grpc::ClientContext>();
    slot.request = payload;
    stub.UnaryCall(slot.context.get(), kPath, grpc::StubOptions(), &slot.request, &slot.response,
                   [this, &slot](grpc::Status status) {
                     if (status.ok()) done.fetch_add(1, std::memory_order_relaxed);
                     else failed.fetch_add(1, std::memory_order_relaxed);
                     if (!stopping.load(std::memory_order_relaxed)) {
                       issue(slot);
                       return;
                     }
                     std::lock_guard lock(mutex);
                     if (--running == 0) drained.notify_all();
                   });
  }

  grpc::GenericStub stub;
  grpc::ByteBuffer payload;
  std::vector<std::unique_ptr<Slot>> slots;
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable drained;
  int running = 0;
};

struct Figures {
  double calls_per_second;
  double cpu_us_per_call;
};

Figures measure(const std::string& kind, int in_flight, double seconds) {
  Child child = Child::start(kind);
  Figures figures{};
  {
    Driver driver(child.port, in_flight);
    driver.start();
    std::this_thread::sleep_for(1s);  // warm-up: connection, allocators, caches
    uint64_t calls0 = driver.completed();
    double cpu0 = child.cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    uint64_t calls1 = driver.completed();
    double cpu1 = child.cpu_seconds();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    driver.stop();
    if (driver.failures() != 0) std::fprintf(stderr, "%s: %llu calls failed\n", kind.c_str(),
                                             static_cast<unsigned long long>(driver.failures()));
    double calls = static_cast<double>(calls1 - calls0);
    figures = Figures{calls / elapsed, calls > 0 ? (cpu1 - cpu0) * 1e6 / calls : 0};
  }
  child.stop();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (seconds <= 0) seconds = 5.0;
  if (argc == 4) {
    Figures one = measure(argv[2], std::atoi(argv[3]), seconds);
    std::printf("%s, %s in flight: %.0f calls/s, server CPU %.1f us/call\n", argv[2], argv[3], one.calls_per_second,
                one.cpu_us_per_call);
    return 0;
  }

  std::printf("unary echo, 100-byte value, one connection, %.1f s per run, %u logical processors\n", seconds,
              std::thread::hardware_concurrency());
  std::printf("%-9s %9s %12s %16s\n", "server", "in flight", "calls/s", "server CPU/call");
  for (int in_flight : {1, 64}) {
    Figures plain = measure("plain", in_flight, seconds);
    std::printf("%-9s %9d %12.0f %13.1f us\n", "plain", in_flight, plain.calls_per_second, plain.cpu_us_per_call);
    Figures generic = measure("generic", in_flight, seconds);
    std::printf("%-9s %9d %12.0f %13.1f us\n", "generic", in_flight, generic.calls_per_second,
                generic.cpu_us_per_call);
    std::printf("%-9s %9d %11.2fx %15.2fx\n", "ratio", in_flight, generic.calls_per_second / plain.calls_per_second,
                generic.cpu_us_per_call / plain.cpu_us_per_call);
    std::fflush(stdout);
  }
  return 0;
}
