#include "network/grpc/client_stream.h"

#include <utility>

#include "network/grpc/async_bridge.h"

namespace quorvane::network::grpc {

namespace {
void complete(std::function<void(bool)>& slot, bool ok) {
  auto done = std::move(slot);
  slot = nullptr;
  if (done) done(ok);
}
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
  if (done) done(status);
  // `keep` may hold the last reference: this object ends here.
}

}  // namespace quorvane::network::grpc
