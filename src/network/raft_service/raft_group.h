// What the Raft service needs of one hosted group: its membership, its shared
// cells, the inbox handoff of its node and the two snapshot installs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "raft/node/config.h"
#include "raft/node/raft_node.h"

namespace quorvane::network::raft_service {

// An inbound InstallSnapshot call carries the node's own request record.
using InstallSnapshotCall = raft::node::InstallSnapshotRequest;

struct InstallReply {
  uint64_t term = 0;
  bool installed = false;
};

class RaftGroupHandle {
 public:
  virtual ~RaftGroupHandle() = default;
  virtual const raft::node::RaftGroupConfig& config() const = 0;
  virtual std::shared_ptr<raft::node::RaftNodeCells> cells() const = 0;
  // The node's inbox; a gone node answers every message as closed.
  virtual void post(raft::node::RaftInboxMsg msg) = 0;
  // A whole image (the unary call and the image stream).
  virtual asio::awaitable<InstallReply> install_snapshot(InstallSnapshotCall call) = 0;
  // A spooled frame stream; data empty, the frames in the file at `path`.
  virtual asio::awaitable<InstallReply> install_snapshot_spooled(InstallSnapshotCall header, std::string path) = 0;

  // Whether `id` is a member (voter or learner) of the group.
  bool is_member(uint64_t id) const {
    for (const auto& p : config().peers) {
      if (p.id == id) return true;
    }
    return false;
  }
};

}  // namespace quorvane::network::raft_service
