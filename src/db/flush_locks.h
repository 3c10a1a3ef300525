// FlushLocks: how flushes of one database exclude each other. Flushes of one
// column family run one at a time (tables must be numbered and installed in
// the age order of their memtables); flushes of different families run in
// parallel. Close and the close-time flush take the whole set exclusively,
// so they wait for every running flush and no new one starts meanwhile.
//
// A flush takes the shared gate first, then the locks of its families in
// ascending id order, so two flushes can never wait on each other in a
// cycle. Thread safety: every member may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include "engine/format/column_family.h"

namespace quorvane::db {

class FlushLocks {
 public:
  // Held by one flush for its whole run.
  class Held {
   public:
    Held(std::shared_lock<std::shared_mutex> gate, std::vector<std::unique_lock<std::mutex>> families)
        : gate(std::move(gate)), families(std::move(families)) {}

   private:
    std::shared_lock<std::shared_mutex> gate;
    std::vector<std::unique_lock<std::mutex>> families;
  };

  Held lock(const std::set<engine::ColumnFamilyId>& ids) {
    std::shared_lock gate(everything);
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(ids.size());
    for (engine::ColumnFamilyId id : ids) held.emplace_back(family(id));
    return Held(std::move(gate), std::move(held));
  }
  Held lock(engine::ColumnFamilyId id) { return lock(std::set<engine::ColumnFamilyId>{id}); }
  // Waits for every running flush and keeps new ones out while held.
  std::unique_lock<std::shared_mutex> lock_all() { return std::unique_lock(everything); }

 private:
  std::mutex& family(engine::ColumnFamilyId id) {
    std::lock_guard guard(map_lock);
    auto& slot = per_family[id];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
  }

  std::shared_mutex everything;
  std::mutex map_lock;
  std::map<engine::ColumnFamilyId, std::unique_ptr<std::mutex>> per_family;
};

}  // namespace quorvane::db
