// run_single_node: the top-level operation of the executable. It prepares
// the process (logging, metrics, data directory, ports) and starts the three
// roles of the cluster in one runtime, talking over loopback as separate
// machines would:
//
//   logging -> storage metric families -> metrics endpoint -> data directory
//   -> ports -> start line -> LOCK of root/node
//   -> metadata plane (spawned) -> it answers -> data node (spawned)
//   -> it answers -> gateway (in this task, until the shutdown signal)
//   -> the data node's shutdown completes -> "quorvane-vusk shut down cleanly."
//
// The data directory's LOCK is taken before any role starts, so a second
// process on the same directory stops before it can touch anything. After
// the gateway has returned, the data node's own shutdown is awaited (bounded
// by its forced-exit watchdog) so that its shards close cleanly.
//
// The replication factor 1 (QUORVANE_REPLICATION_FACTOR) is set by run_cli
// before any thread starts. The shutdown signal and the LOCK are kept for the
// life of the process. An error after the data node started (its readiness,
// the gateway) stops it with that error as the reason ("Shutting down: {}")
// and waits for it before the error is returned.
//
// A spawned role that fails logs "[vusk] metadata role failed: {}" (or
// "[vusk] data-node role failed: {}") and ends the process with status 1.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "boot/boot_error.h"
#include "boot/models.h"
#include "util/runtime.h"

namespace quorvane::boot {

// The settings the start-up reads once.
struct StartupSettings {
  std::string data_dir;
  std::string metrics_addr;  // QUORVANE_VUSK_METRICS_ADDR, default 127.0.0.1:19091
  uint16_t meta_port;        // QUORVANE_VUSK_META_PORT, default 18379
  uint16_t data_port;        // QUORVANE_VUSK_DATA_PORT, default 17379
  uint16_t raft_port;        // QUORVANE_VUSK_RAFT_PORT, default 17380

  static StartupSettings from_env(const std::vector<std::string>& args);

  std::string meta_listen_addr() const;  // "127.0.0.1:{meta}"
  std::string meta_endpoint() const;     // "http://127.0.0.1:{meta}"
  std::string data_addr() const;         // "http://127.0.0.1:{data}"
  std::string raft_addr() const;         // "127.0.0.1:{raft}"
  std::string data_probe_addr() const;   // "127.0.0.1:{data}"
};

asio::awaitable<std::expected<void, BootError>> run_single_node(util::Runtime& runtime,
                                                                std::vector<std::string> args,
                                                                std::optional<EmbeddingModel> embedder,
                                                                std::shared_ptr<Reranker> reranker);

}  // namespace quorvane::boot
