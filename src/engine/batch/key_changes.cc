#include "engine/batch/key_changes.h"

#include <algorithm>

namespace quorvane::engine::batch {

std::optional<KeyChangeList> KeyChangeReceiver::try_recv() {
  std::lock_guard guard(lock);
  if (queue.empty()) return std::nullopt;
  auto out = std::move(queue.front());
  queue.pop_front();
  return out;
}

std::optional<KeyChangeList> KeyChangeReceiver::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock);
  if (!ready.wait_for(guard, timeout, [&] { return !queue.empty(); })) return std::nullopt;
  auto out = std::move(queue.front());
  queue.pop_front();
  return out;
}

uint64_t KeyChangeReceiver::lagged() const {
  std::lock_guard guard(lock);
  return dropped;
}

void KeyChangeReceiver::deliver(const KeyChangeList& list) {
  {
    std::lock_guard guard(lock);
    if (queue.size() >= capacity) {
      queue.pop_front();
      dropped += 1;
    }
    queue.push_back(list);
  }
  ready.notify_one();
}

std::shared_ptr<KeyChangeReceiver> KeyChangeChannel::subscribe() {
  auto receiver = std::make_shared<KeyChangeReceiver>(capacity);
  std::lock_guard guard(lock);
  receivers.push_back(receiver);
  return receiver;
}

void KeyChangeChannel::send(KeyChangeList list) {
  std::vector<std::shared_ptr<KeyChangeReceiver>> live;
  {
    std::lock_guard guard(lock);
    if (receivers.empty()) return;
    std::erase_if(receivers, [](const auto& w) { return w.expired(); });
    for (const auto& w : receivers) {
      if (auto r = w.lock()) live.push_back(std::move(r));
    }
  }
  for (const auto& r : live) r->deliver(list);
}

size_t KeyChangeChannel::receiver_count() const {
  std::lock_guard guard(lock);
  return std::count_if(receivers.begin(), receivers.end(), [](const auto& w) { return !w.expired(); });
}

void publish_key_changes(KeyChangeChannel& channel, std::string_view entries) {
  if (entries.empty() || channel.receiver_count() == 0) return;
  std::vector<KeyChange> changes;
  changes.reserve(4);
  WriteBatchIterator it(entries);
  while (auto e = it.next()) {
    changes.push_back(KeyChange{std::string(e->key), e->cf_id,
                                e->op == WriteBatchOp::DELETE || e->op == WriteBatchOp::COND_DELETE});
  }
  if (changes.empty()) return;
  channel.send(std::make_shared<const std::vector<KeyChange>>(std::move(changes)));
}

}  // namespace quorvane::engine::batch
