#include "network/grpc/client_stream.h"

#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include "network/grpc/async_bridge.h"

namespace quorvane::network::grpc {

namespace {
void complete(std::function<void(bool)>& slot, bool ok) {
  auto done = std::move(slot);
  slot = nullptr;
  if (done) done(ok);
}

// Drops the last references of abandoned calls on a thread of its own.
//
// A call's ClientContext holds a reference to its channel, and so may be the
// last thing keeping the channel alive. When gRPC's final callback thread
// destroys a channel, gRPC releases the callback completion queue that the
// same thread is serving: the queue is shut down and freed while the thread
// still polls it, which frees the queue a second time. So no call may end its
// life on a gRPC thread. The reaper is started on first use and never
// stopped (it lives as long as the process).
class Reaper {
 public:
  static void hand_over(std::shared_ptr<StreamCall> call) {
    static Reaper* reaper = new Reaper();  // never destroyed, see above
    {
      std::lock_guard lock(reaper->mutex);
      reaper->queue.push_back(std::move(call));
    }
    reaper->ready.notify_one();
  }

 private:
  Reaper() { std::thread([this] { run(); }).detach(); }

  [[noreturn]] void run() {
    for (;;) {
      std::vector<std::shared_ptr<StreamCall>> batch;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [this] { return !queue.empty(); });
        batch.swap(queue);
      }
      batch.clear();  // outside the lock: may destroy calls and channels
    }
  }

  std::mutex mutex;
  std::condition_variable ready;
  std::vector<std::shared_ptr<StreamCall>> queue;
};
}  // namespace

std::shared_ptr<StreamCall> StreamCall::start(::grpc::GenericStub& stub, const std::string& path,
                                              std::unique_ptr<::grpc::ClientContext> context) {
  std::shared_ptr<StreamCall> call(new StreamCall(std::move(context)));
  call->self = call;
  stub.PrepareBidiStreamingCall(call->context.get(), path, ::grpc::StubOptions(), call.get());
  // Held until finish() or abandon(): OnDone cannot run while operations may
  // still be started.
  call->AddHold();
  call->StartCall();
  return call;
}

asio::awaitable<bool> StreamCall::write(::grpc::ByteBuffer message, bool last) {
  write_buffer = std::move(message);
  bool ok = co_await await_callback<bool>([this, last](std::function<void(bool)> done) {
    on_write = std::move(done);
    if (last) {
      StartWriteLast(&write_buffer, ::grpc::WriteOptions());
    } else {
      StartWrite(&write_buffer);
    }
  });
  write_buffer.Clear();
  co_return ok;
}

asio::awaitable<bool> StreamCall::writes_done() {
  co_return co_await await_callback<bool>([this](std::function<void(bool)> done) {
    on_writes_done = std::move(done);
    StartWritesDone();
  });
}

asio::awaitable<std::optional<::grpc::ByteBuffer>> StreamCall::read() {
  bool ok = co_await await_callback<bool>([this](std::function<void(bool)> done) {
    on_read = std::move(done);
    StartRead(&read_buffer);
  });
  if (!ok) co_return std::nullopt;
  ::grpc::ByteBuffer message;
  message.Swap(&read_buffer);
  co_return std::optional<::grpc::ByteBuffer>(std::move(message));
}

void StreamCall::cancel() { context->TryCancel(); }

asio::awaitable<::grpc::Status> StreamCall::finish() {
  co_return co_await await_callback<::grpc::Status>([this](std::function<void(::grpc::Status)> done) {
    std::optional<::grpc::Status> known;
    {
      std::lock_guard lock(mutex);
      if (final_status) {
        known = final_status;
      } else {
        on_done = std::move(done);
      }
    }
    // Outside the lock: gRPC may run OnDone inline.
    release();
    if (known) done(std::move(*known));
  });
}

void StreamCall::abandon() {
  {
    std::lock_guard lock(mutex);
    if (released) return;
  }
  cancel();
  release();
}

bool StreamCall::release() {
  {
    std::lock_guard lock(mutex);
    if (released) return false;
    released = true;
  }
  RemoveHold();
  return true;
}

void StreamCall::OnReadDone(bool ok) { complete(on_read, ok); }
void StreamCall::OnWriteDone(bool ok) { complete(on_write, ok); }
void StreamCall::OnWritesDoneDone(bool ok) { complete(on_writes_done, ok); }

void StreamCall::OnDone(const ::grpc::Status& status) {
  std::function<void(::grpc::Status)> done;
  std::shared_ptr<StreamCall> keep;
  {
    std::lock_guard lock(mutex);
    final_status = status;
    done = std::move(on_done);
    keep = std::move(self);
  }
  if (!done) {
    // Abandoned: no handle may be left, so `keep` may be the last reference
    // and this runs on a gRPC thread.
    Reaper::hand_over(std::move(keep));
    return;
  }
  // The coroutine awaiting finish() holds a handle until it resumes, which
  // done() only posts: dropping our reference first keeps the last one off
  // this thread.
  keep.reset();
  done(status);
}

}  // namespace quorvane::network::grpc
