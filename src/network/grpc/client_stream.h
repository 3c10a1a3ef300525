// Streaming calls of GrpcClient at the byte level: one gRPC call whose
// messages are written and read one at a time from an Asio coroutine.
//
// A StreamCall drives gRPC's callback reactor. It holds the call open (a gRPC
// "hold") until finish() or abandon(), so operations may be started at any
// time before that, also after the peer has ended the call (they then
// complete with false / nullopt). The final status is only known after
// finish().
//
// Rules of use:
//  - at most one write (or writes_done) and one read outstanding at a time;
//  - finish() once, after the last operation has completed; before that,
//    either read until the end of the answer stream or call cancel(), since
//    gRPC delivers the status only once every answer has been taken or the
//    call is cancelled;
//  - an owner that gives up without finish() calls abandon() (the typed
//    wrappers in client.h do so in their destructors): the call is cancelled
//    and cleaned up by gRPC in the background.
//
// Lifetime: the call owns its ClientContext and lives, through shared_ptr
// handles and its own reference, until gRPC reports the call done and every
// handle is gone. It is never destroyed on a gRPC thread (its context may
// hold the last reference to the channel, whose teardown must not run on the
// thread serving the channel's completion queue): an abandoned call is freed
// on a background thread of its own. Thread safety: the completions arrive on gRPC threads and
// resume the awaiting coroutine on its own executor; the rules above make the
// remaining state single-threaded.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

namespace quorvane::network::grpc {

class StreamCall final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  // Starts a call to `path` ("/<service>/<method>") on `stub`. The context
  // carries the caller's metadata and deadline.
  static std::shared_ptr<StreamCall> start(::grpc::GenericStub& stub, const std::string& path,
                                           std::unique_ptr<::grpc::ClientContext> context);

  ~StreamCall() override = default;
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;

  // Sends one message and returns once gRPC has taken it, so a slow peer
  // slows the writer down. `last` also closes the sending side. False when
  // the call has ended; its status then comes from finish().
  asio::awaitable<bool> write(::grpc::ByteBuffer message, bool last = false);
  // Closes the sending side (after writes that were not `last`).
  asio::awaitable<bool> writes_done();
  // The next message, nullopt when the peer sends no more.
  asio::awaitable<std::optional<::grpc::ByteBuffer>> read();
  // Asks gRPC to cancel the call; safe from any thread, at any time.
  void cancel();
  // Releases the call and waits for its final status. Call once.
  asio::awaitable<::grpc::Status> finish();
  // Cancels and releases the call without waiting; does nothing after
  // finish() or a previous abandon().
  void abandon();

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const ::grpc::Status& status) override;

 private:
  explicit StreamCall(std::unique_ptr<::grpc::ClientContext> context) : context(std::move(context)) {}

  // Removes the hold once; true when this call removed it.
  bool release();

  std::unique_ptr<::grpc::ClientContext> context;
  ::grpc::ByteBuffer read_buffer;
  ::grpc::ByteBuffer write_buffer;
  std::function<void(bool)> on_read;
  std::function<void(bool)> on_write;
  std::function<void(bool)> on_writes_done;

  std::mutex mutex;  // guards the fields below; OnDone runs on a gRPC thread
  bool released = false;
  std::optional<::grpc::Status> final_status;
  std::function<void(::grpc::Status)> on_done;
  // The call's own reference, dropped when gRPC reports it done.
  std::shared_ptr<StreamCall> self;
};

}  // namespace quorvane::network::grpc
