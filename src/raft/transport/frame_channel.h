// The bounded channel between a snapshot exporter and the transfer that
// streams its frames.
//
// The exporter runs on a thread of its own and blocks in send() while the
// channel is full, so a slow peer slows the export down instead of filling
// memory. The transfer is a coroutine: receive() parks it until an item
// arrives, the exporter is gone, or the idle limit passes (measured on the
// runtime's steady timer).
//
// Items are frames (one serialized snapshot frame each) or the end-of-export
// marker, which the exporter sends after its last frame when the export
// completed. An exporter that gives up calls finish() without the marker.
//
// Thread safety: one exporter and one receiver, on any threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "util/async_wait.h"

namespace quorvane::raft::transport {

class FrameChannel : public std::enable_shared_from_this<FrameChannel> {
 public:
  struct Item {
    std::string frame;
    bool end_of_export = false;
  };
  enum class Wait { Item, Closed, Idle };
  struct Received {
    Wait outcome = Wait::Closed;
    Item item;
  };

  static std::shared_ptr<FrameChannel> create(size_t capacity);

  // Exporter side. Both block while the channel is full; false once the
  // receiver has closed the channel (the exporter should stop).
  bool send(std::string frame);
  bool send_end();
  // The exporter is done (after the marker, or giving up without it).
  void finish();

  // Receiver side: the next item, Closed once the exporter finished and
  // nothing is left, Idle when nothing arrived within `idle`.
  asio::awaitable<Received> receive(std::chrono::milliseconds idle);
  // Stops the exporter: its next send returns false.
  void close();

  size_t capacity() const { return cap; }

 private:
  explicit FrameChannel(size_t capacity) : cap(capacity == 0 ? 1 : capacity) {}
  bool push(Item item);

  const size_t cap;
  std::mutex mutex;
  std::condition_variable room;
  std::deque<Item> items;
  bool exporter_done = false;
  bool receiver_closed = false;
  // A parked receive(); shared with its idle timer, the first to take it wins.
  std::shared_ptr<std::optional<util::Resume<Wait>>> waiting;
};

}  // namespace quorvane::raft::transport
