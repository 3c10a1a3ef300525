// The common gRPC server configuration: the channel arguments it hands to
// gRPC, and what a client sees on one connection to a server built from it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>
#include <gtest/gtest.h>

#include "boot/grpc_server.h"

namespace quorvane::boot {
namespace {

using namespace std::chrono_literals;

// A one-byte message (gRPC refuses a buffer that holds no slice at all).
grpc::ByteBuffer message() {
  grpc::Slice slice("x");
  return grpc::ByteBuffer(&slice, 1);
}

// Records the integer channel arguments the builder hands to gRPC. Added
// after the common configuration, it sees everything that configuration set.
class ArgumentSpy final : public grpc::ServerBuilderOption {
 public:
  explicit ArgumentSpy(std::map<std::string, int>* seen) : seen(seen) {}
  void UpdateArguments(grpc::ChannelArguments* args) override {
    grpc_channel_args c_args;
    args->SetChannelArgs(&c_args);
    for (size_t i = 0; i < c_args.num_args; ++i) {
      if (c_args.args[i].type == GRPC_ARG_INTEGER) (*seen)[c_args.args[i].key] = c_args.args[i].value.integer;
    }
  }
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>*) override {}

 private:
  std::map<std::string, int>* seen;
};

// Every call parks in its handler until released; the service counts how
// many handlers are running at once. A call counts as running from the
// moment its handler is created until it answers: the client can open a new
// stream only after it has seen an answer, so this count never exceeds the
// streams open on the connection.
class ParkingService final : public grpc::CallbackGenericService {
  // A call's handler: answers one message and OK once released.
  class Parked final : public grpc::ServerGenericBidiReactor {
   public:
    Parked() : reply(message()) {}
    void release() { StartWriteAndFinish(&reply, grpc::WriteOptions(), grpc::Status::OK); }
    void OnDone() override { delete this; }

   private:
    grpc::ByteBuffer reply;
  };

 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    auto* call = new Parked();
    bool release_now;
    {
      std::lock_guard lock(mutex);
      ++started;
      ++running;
      max_running = std::max(max_running, running);
      release_now = releasing;
      if (!release_now) parked.push_back(call);
    }
    changed.notify_all();
    if (release_now) answer(call);
    return call;
  }

  // Parks every later call (until release_all) and resets the counts.
  void park_from_now() {
    std::lock_guard lock(mutex);
    releasing = false;
    started = 0;
    max_running = running;
  }

  // Answers every parked call, and every later one at once.
  void release_all() {
    std::vector<Parked*> calls;
    {
      std::lock_guard lock(mutex);
      releasing = true;
      calls.swap(parked);
    }
    for (auto* call : calls) answer(call);
  }

  bool wait_running(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return running >= n; });
  }

  int started_calls() {
    std::lock_guard lock(mutex);
    return started;
  }
  int most_running() {
    std::lock_guard lock(mutex);
    return max_running;
  }

 private:
  void answer(Parked* call) {
    {
      std::lock_guard lock(mutex);
      --running;
    }
    changed.notify_all();
    call->release();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool releasing = true;
  int started = 0;
  int running = 0;
  int max_running = 0;
  std::vector<Parked*> parked;
};

class CommonGrpcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto builder = grpc_server_builder();
    builder->SetOption(std::make_unique<ArgumentSpy>(&arguments));
    builder->RegisterCallbackGenericService(&service);
    builder->AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    server = builder->BuildAndStart();
    ASSERT_NE(server, nullptr);
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    if (!server) return;
    service.release_all();
    server->Shutdown(std::chrono::system_clock::now() + 5s);
    server->Wait();
  }

  std::map<std::string, int> arguments;
  ParkingService service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

TEST_F(CommonGrpcServer, ChannelArgumentsCarryTheCommonSettings) {
  struct Setting {
    const char* key;
    int value;
  };
  const Setting settings[] = {
      {GRPC_ARG_MAX_CONCURRENT_STREAMS, 256},
      {GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 2'097'152},
      {GRPC_ARG_KEEPALIVE_TIME_MS, 20'000},
      {GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 120'000},
      // Idle connections are pinged too, and pings never stop for lack of data.
      {GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1},
      {GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0},
      // The advertised window stays; a port held by another process fails.
      {GRPC_ARG_HTTP2_BDP_PROBE, 0},
      {GRPC_ARG_ALLOW_REUSEPORT, 0},
  };
  for (const auto& s : settings) {
    ASSERT_TRUE(arguments.contains(s.key)) << s.key << " not set";
    EXPECT_EQ(arguments.at(s.key), s.value) << s.key;
  }
  // Left at gRPC's own defaults.
  for (const char* key : {GRPC_ARG_MAX_CONNECTION_AGE_MS, GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                          GRPC_ARG_HTTP2_MAX_FRAME_SIZE, GRPC_ARG_MAX_METADATA_SIZE,
                          GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS}) {
    EXPECT_FALSE(arguments.contains(key)) << key;
  }
}

TEST_F(CommonGrpcServer, AtMost256CallsRunPerConnectionAndTheRestWait) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ByteBuffer request = message();

  // One call first, so that the connection is up and both sides have
  // exchanged their HTTP/2 settings before the burst.
  {
    grpc::ClientContext context;
    grpc::ByteBuffer response;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    grpc::Status status;
    stub.UnaryCall(&context, "/quorvane.test.Park/Call", grpc::StubOptions(), &request, &response,
                   [&](grpc::Status s) {
                     std::lock_guard lock(m);
                     status = std::move(s);
                     done = true;
                     cv.notify_all();
                   });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }));
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  service.park_from_now();
  constexpr int kCalls = 300;
  struct Call {
    grpc::ClientContext context;
    grpc::ByteBuffer response;
  };
  std::vector<std::unique_ptr<Call>> calls;
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  int failed = 0;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<Call>());
    stub.UnaryCall(&calls.back()->context, "/quorvane.test.Park/Call", grpc::StubOptions(), &request,
                   &calls.back()->response, [&](grpc::Status s) {
                     std::lock_guard lock(m);
                     ++finished;
                     if (!s.ok()) ++failed;
                     cv.notify_all();
                   });
  }

  ASSERT_TRUE(service.wait_running(256, 20s)) << "only " << service.started_calls() << " calls reached the server";
  // A server without the limit would have all 300 running by now; give such
  // a server time to show it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(service.started_calls(), 256) << "the calls beyond 256 must wait";

  // Releasing the running calls lets the waiting ones through.
  service.release_all();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return finished == kCalls; })) << finished << " calls finished";
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(service.started_calls(), kCalls);
  EXPECT_EQ(service.most_running(), 256);
}

}  // namespace
}  // namespace quorvane::boot
