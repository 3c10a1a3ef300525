// Metadata events: (registry_epoch after the apply, the applied operation),
// published by the metadata apply path on a broadcast channel and forwarded
// by each SubscribeShardEvents stream.
#pragma once

#include <cstdint>

#include "metadata/state/metadata_op.h"
#include "util/broadcast.h"

namespace quorvane::metadata::state {

struct MetadataEvent {
  uint64_t registry_epoch = 0;
  MetadataOp op;
  bool operator==(const MetadataEvent&) const = default;
};

using MetadataEventSender = util::BroadcastSender<MetadataEvent>;
using MetadataEventReceiver = util::BroadcastReceiver<MetadataEvent>;

// What a non-blocking receive found.
struct EventReceipt {
  enum class Kind : uint8_t {
    Event,   // `event` holds the next event (the receiver's own copy)
    Empty,   // nothing published since the last event received
    Lagged,  // `missed` events were overwritten; the next receive continues
             // with the oldest event still held
    Closed,  // the sending side is gone and everything held was received
  };
  Kind kind = Kind::Empty;
  MetadataEvent event;
  uint64_t missed = 0;
};

// Returns at once; takes no lock of the registry.
EventReceipt try_recv_event(MetadataEventReceiver& receiver);

}  // namespace quorvane::metadata::state
