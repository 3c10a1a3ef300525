#include "metadata/state/metadata_event.h"

namespace quorvane::metadata::state {

EventReceipt try_recv_event(MetadataEventReceiver& receiver) {
  auto got = receiver.try_recv();
  if (got) return EventReceipt{EventReceipt::Kind::Event, std::move(*got), 0};
  if (got.error().kind == util::BroadcastError::Kind::lagged) {
    return EventReceipt{EventReceipt::Kind::Lagged, {}, got.error().skipped};
  }
  // The channel reports "closed" for both; only a closed and drained one is.
  return EventReceipt{receiver.is_closed() ? EventReceipt::Kind::Closed : EventReceipt::Kind::Empty, {}, 0};
}

}  // namespace quorvane::metadata::state
