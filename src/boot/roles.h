// The three roles of the single-process cluster. Until their subsystems land
// these are stand-ins that claim their listeners exactly as the real roles
// will (so readiness probes, port clashes and shutdown behave for real) and
// serve no calls yet:
//
//   metadata plane  gRPC listener on its loopback address; runs until the
//                   process ends (it has no shutdown signal)
//   data node       main and shard-Raft gRPC listeners; on the shutdown
//                   signal arms the forced-exit watchdog, stops its listeners
//                   and returns
//   gateway         management and Redis listeners, then the gRPC server;
//                   returns once the gRPC server has drained after the
//                   shutdown signal
//
// Node-to-node listeners (metadata, data node, Raft) bind loopback unless
// QUORVANE_INTERNAL_SECRET is set; the metadata plane always binds the
// loopback address it is given.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "boot/autoscale.h"
#include "boot/boot_error.h"
#include "boot/gateway_config.h"
#include "boot/models.h"
#include "boot/shutdown_signal.h"
#include "util/runtime.h"

namespace quorvane::boot {

struct MetadataRoleConfig {
  std::string listen_addr;  // "127.0.0.1:{port}"
  std::string dir;          // root/metadata
  std::string raft_wal_path;

  static MetadataRoleConfig single_node(std::string listen_addr, std::string dir);
};

asio::awaitable<std::expected<void, BootError>> run_metadata_role(MetadataRoleConfig config, util::Runtime& runtime);

struct DataNodeInput {
  uint64_t node_id = 1;
  std::string data_dir;     // root/node
  std::string data_addr;    // "http://127.0.0.1:{port}"
  std::string raft_addr;    // "127.0.0.1:{port}"
  std::string meta_server;  // the metadata endpoint
  std::shared_ptr<const AutoscalePolicy> autoscale_policy;
};

asio::awaitable<std::expected<void, BootError>> run_data_node(DataNodeInput input, ShutdownSignal& shutdown,
                                                              util::Runtime& runtime);

asio::awaitable<std::expected<void, BootError>> run_gateway(GatewayConfig config,
                                                            std::optional<EmbeddingModel> embedder,
                                                            std::shared_ptr<Reranker> reranker,
                                                            ShutdownSignal& shutdown, util::Runtime& runtime);

// Parses "ipv4:port" or "[ipv6]:port" (no host names) and renders it back in
// canonical form; the error reads "invalid socket address syntax".
std::expected<std::string, std::string> parse_socket_address(const std::string& text);

// The host that node-to-node listeners bind: "0.0.0.0" when
// QUORVANE_INTERNAL_SECRET is set and not empty, else "127.0.0.1".
std::string internal_bind_host();

}  // namespace quorvane::boot
