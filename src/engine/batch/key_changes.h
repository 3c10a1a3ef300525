// The key-change broadcast: after a batch is inserted into the memtables the
// writer publishes the keys it changed; every subscriber receives each list.
//
// Receivers hold a bounded queue; when a slow receiver's queue is full the
// oldest list is dropped and counted as lagged. Publishing never blocks and
// never fails the write.
//
// Thread safety: all operations may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/batch/write_batch.h"

namespace quorvane::engine::batch {

using KeyChangeList = std::shared_ptr<const std::vector<KeyChange>>;

class KeyChangeReceiver {
 public:
  explicit KeyChangeReceiver(size_t capacity) : capacity(capacity) {}

  std::optional<KeyChangeList> try_recv();
  // Waits up to timeout for the next list.
  std::optional<KeyChangeList> recv_for(std::chrono::milliseconds timeout);
  // Lists dropped because this receiver fell behind.
  uint64_t lagged() const;

 private:
  friend class KeyChangeChannel;
  void deliver(const KeyChangeList& list);

  const size_t capacity;
  mutable std::mutex lock;
  std::condition_variable ready;
  std::deque<KeyChangeList> queue;
  uint64_t dropped = 0;
};

class KeyChangeChannel {
 public:
  explicit KeyChangeChannel(size_t capacity = 1024) : capacity(capacity) {}

  // The receiver gets every list sent after this call, while it is alive.
  std::shared_ptr<KeyChangeReceiver> subscribe();
  // Sends one list to every live receiver; dropped when there is none.
  void send(KeyChangeList list);
  size_t receiver_count() const;

 private:
  const size_t capacity;
  mutable std::mutex lock;
  std::vector<std::weak_ptr<KeyChangeReceiver>> receivers;
};

// Sends the KeyChange list of a batch's entries; an empty list is not sent.
void publish_key_changes(KeyChangeChannel& channel, std::string_view entries);

}  // namespace quorvane::engine::batch
