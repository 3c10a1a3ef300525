#include "boot/startup.h"

#include <cstdio>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "boot/data_dir_lock.h"
#include "boot/gateway_config.h"
#include "boot/paths.h"
#include "boot/readiness.h"
#include "boot/roles.h"
#include "boot/shutdown_signal.h"
#include "metrics/families.h"
#include "metrics/server.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/oneshot.h"

// GCC 12 reports the frames of this file's coroutines as freed with a
// mismatched operator delete; Asio allocates and frees frames with one
// matched pair (see ASIO_DISABLE_STD_ALIGNED_ALLOC), so the report is a false
// positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::boot {
namespace {

constexpr const char* kTarget = "quorvane_vusk";

// A spawned role that fails takes the process down: the cluster cannot run
// without it.
[[noreturn]] void role_failed(const char* role, const BootError& error) {
  QV_LOG_ERROR(kTarget, "[vusk] {} role failed: {}", role, error.chain());
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace

StartupSettings StartupSettings::from_env(const std::vector<std::string>& args) {
  StartupSettings s;
  s.data_dir = resolve_data_dir(args);
  s.metrics_addr = util::env_text("QUORVANE_VUSK_METRICS_ADDR").value_or("127.0.0.1:19091");
  s.meta_port = util::env_port("QUORVANE_VUSK_META_PORT", 18379);
  s.data_port = util::env_port("QUORVANE_VUSK_DATA_PORT", 17379);
  s.raft_port = util::env_port("QUORVANE_VUSK_RAFT_PORT", 17380);
  return s;
}

std::string StartupSettings::meta_listen_addr() const { return fmt::format("127.0.0.1:{}", meta_port); }
std::string StartupSettings::meta_endpoint() const { return fmt::format("http://{}", meta_listen_addr()); }
std::string StartupSettings::data_addr() const { return fmt::format("http://127.0.0.1:{}", data_port); }
std::string StartupSettings::raft_addr() const { return fmt::format("127.0.0.1:{}", raft_port); }
std::string StartupSettings::data_probe_addr() const { return fmt::format("127.0.0.1:{}", data_port); }

asio::awaitable<std::expected<void, BootError>> run_single_node(util::Runtime& runtime,
                                                                std::vector<std::string> args,
                                                                std::optional<EmbeddingModel> embedder,
                                                                std::shared_ptr<Reranker> reranker) {
  try {
    util::init_logging("quorvane-vusk");
  } catch (const std::runtime_error& e) {
    co_return std::unexpected(BootError(e.what()));
  }
  auto executor = co_await asio::this_coro::executor;
  // The shutdown signal and the data directory's LOCK live as long as the
  // process: no role may see the signal vanish (which read as a Ctrl+C) or
  // run on after the LOCK was let go, whatever path this operation returns by.
  ShutdownSignal& shutdown = *new ShutdownSignal(executor);

  metrics::preregister_storage_metrics();
  const std::string metrics_default = util::env_text("QUORVANE_VUSK_METRICS_ADDR").value_or("127.0.0.1:19091");
  // Nothing waits for the endpoint; it serves until this operation returns.
  std::unique_ptr<metrics::MetricsServer> metrics_server = metrics::serve_metrics(metrics_default);

  StartupSettings settings = StartupSettings::from_env(args);
  auto fs = util::default_file_system();
  // An empty data directory is the current one, which exists.
  if (auto st = settings.data_dir.empty() ? util::IoStatus{} : fs->create_dirs(settings.data_dir); !st) {
    co_return std::unexpected(BootError(fmt::format("{} (os error {})", st.error().message(), st.error().value())));
  }
  QV_LOG_INFO(kTarget, "quorvane-vusk starting (single-node): dir={} meta={} data=127.0.0.1:{} raft=127.0.0.1:{}",
              settings.data_dir, settings.meta_listen_addr(), settings.data_port, settings.raft_port);

  // The lock comes first: a second process on this directory must stop
  // before any of its roles can write here.
  const std::string node_dir = path_below(settings.data_dir, "node");
  auto lock = lock_data_dir(*fs, node_dir);
  if (!lock) co_return std::unexpected(lock.error());
  (void)lock->release();  // held until the process ends

  auto meta_config = MetadataRoleConfig::single_node(settings.meta_listen_addr(),
                                                     path_below(settings.data_dir, "metadata"));
  asio::co_spawn(
      executor,
      [config = std::move(meta_config), &runtime]() mutable -> asio::awaitable<void> {
        auto result = co_await run_metadata_role(std::move(config), runtime);
        if (!result) role_failed("metadata", result.error());
      },
      asio::detached);
  if (auto ready = co_await wait_for_port(settings.meta_listen_addr(), "metadata plane"); !ready) {
    co_return std::unexpected(ready.error());
  }

  DataNodeInput node{1,
                     node_dir,
                     settings.data_addr(),
                     settings.raft_addr(),
                     settings.meta_endpoint(),
                     std::make_shared<const NoAutoscale>()};
  auto [node_done_tx, node_done] = util::make_oneshot<bool>();
  asio::co_spawn(
      executor,
      [node = std::move(node), &shutdown, &runtime, done = std::move(node_done_tx)]() mutable -> asio::awaitable<void> {
        auto result = co_await run_data_node(std::move(node), shutdown, runtime);
        if (!result) role_failed("data-node", result.error());
        done.send(true);
      },
      asio::detached);
  // A failure from here on stops the running data node with its reason and
  // lets it close its shards before the error is returned.
  auto stop_node = [&](const BootError& error) -> asio::awaitable<void> {
    shutdown.stop_for(error.chain());
    co_await node_done.receive();
  };
  if (auto ready = co_await wait_for_port(settings.data_probe_addr(), "data node"); !ready) {
    co_await stop_node(ready.error());
    co_return std::unexpected(ready.error());
  }

  GatewayConfig gateway = GatewayConfig::from_env();
  gateway.meta_endpoint = settings.meta_endpoint();
  auto gateway_result = co_await run_gateway(std::move(gateway), std::move(embedder), std::move(reranker), shutdown,
                                             runtime);
  if (!gateway_result) {
    co_await stop_node(gateway_result.error());
    co_return std::unexpected(gateway_result.error());
  }

  // Let the data node close its shards; its watchdog bounds the wait.
  co_await node_done.receive();
  QV_LOG_INFO(kTarget, "quorvane-vusk shut down cleanly.");
  co_return std::expected<void, BootError>{};
}

}  // namespace quorvane::boot
