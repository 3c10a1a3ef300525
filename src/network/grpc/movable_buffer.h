// A gRPC byte buffer that moves cheaply.
//
// ::grpc::ByteBuffer declares copy operations only, so "moving" one copies it:
// a new buffer object is allocated and every slice is referenced again. The
// messages of a call pass through several hands (encoder, outcome, reactor),
// so they travel in this wrapper, whose moves swap the underlying buffer.
#pragma once

#include <utility>

#include <grpcpp/support/byte_buffer.h>

namespace quorvane::network::grpc {

class MovableBuffer {
 public:
  MovableBuffer() = default;
  // Takes the contents of `buffer`, which is left empty.
  explicit MovableBuffer(::grpc::ByteBuffer&& buffer) { held.Swap(&buffer); }
  MovableBuffer(MovableBuffer&& other) noexcept { held.Swap(&other.held); }
  MovableBuffer& operator=(MovableBuffer&& other) noexcept {
    if (this != &other) {
      held.Clear();
      held.Swap(&other.held);
    }
    return *this;
  }
  MovableBuffer(const MovableBuffer&) = delete;
  MovableBuffer& operator=(const MovableBuffer&) = delete;

  ::grpc::ByteBuffer& operator*() { return held; }
  const ::grpc::ByteBuffer& operator*() const { return held; }
  ::grpc::ByteBuffer* operator->() { return &held; }
  const ::grpc::ByteBuffer* operator->() const { return &held; }

 private:
  ::grpc::ByteBuffer held;
};

}  // namespace quorvane::network::grpc
