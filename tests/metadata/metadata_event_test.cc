#include "metadata/state/metadata_event.h"

#include <gtest/gtest.h>

namespace quorvane::metadata::state {
namespace {

MetadataEvent event(uint64_t epoch) { return MetadataEvent{epoch, op::DeleteShard{epoch}}; }

TEST(MetadataEvents, TryRecvOutcomes) {
  std::optional<MetadataEventSender> tx(std::in_place, 3);
  MetadataEventReceiver fast = tx->subscribe();
  MetadataEventReceiver slow = tx->subscribe();
  EXPECT_EQ(try_recv_event(fast).kind, EventReceipt::Kind::Empty);

  for (uint64_t e = 1; e <= 5; ++e) tx->send(event(e));
  // The slow receiver lost the two oldest, then continues with the oldest held.
  auto lagged = try_recv_event(slow);
  EXPECT_EQ(lagged.kind, EventReceipt::Kind::Lagged);
  EXPECT_EQ(lagged.missed, 2u);
  for (uint64_t e = 3; e <= 5; ++e) {
    auto got = try_recv_event(slow);
    ASSERT_EQ(got.kind, EventReceipt::Kind::Event);
    EXPECT_EQ(got.event, event(e));
  }
  EXPECT_EQ(try_recv_event(slow).kind, EventReceipt::Kind::Empty);

  tx.reset();  // the sender goes away
  EXPECT_EQ(try_recv_event(fast).kind, EventReceipt::Kind::Lagged);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(try_recv_event(fast).kind, EventReceipt::Kind::Event);
  EXPECT_EQ(try_recv_event(fast).kind, EventReceipt::Kind::Closed);
}

}  // namespace
}  // namespace quorvane::metadata::state
