#include "boot/cli.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "boot/models.h"
#include "boot/startup.h"
#include "util/runtime.h"
#include "util/text.h"

namespace quorvane::boot {

std::string_view help_text() {
  static constexpr std::string_view kHelp = R"HELP(quorvane-vusk — single-process Quorvane (metadata + data node + gateway)

USAGE:
    quorvane-vusk [data_dir]         default: $QUORVANE_VUSK_DIR or ~/.quorvane/vusk

OPTIONS:
    -h, --help       Print this help and exit
    -V, --version    Print version and exit

ENV:
    GATEWAY_ADDR                 127.0.0.1:9379  gRPC address (0.0.0.0 with auth)
    GATEWAY_MGMT_ADDR            127.0.0.1:9380  Management HTTP / admin UI
    GATEWAY_REDIS_ADDR           127.0.0.1:6380  Redis-compatible listener
    GATEWAY_JWT_SECRET           (unset)         Enable JWT auth + 0.0.0.0 bind
    QUORVANE_MODEL_ROOT          (auto)          Directory holding every model subdirectory
                                                 (multilingual-e5-small, the reranker, GLiNER, ...).
                                                 Auto-discovery, in order: models/ beside the
                                                 executable, models/ under the working directory,
                                                 then ~/.quorvane/models — where
                                                 `quorvane-vusk --fetch-models` downloads to.
                                                 Set this to one absolute path rather than
                                                 depending on where the server was started from.
    QUORVANE_EMBEDDING_MODEL     (auto)          One embedding model dir, overriding the root
                                                 for that model alone. Each other model has a
                                                 matching QUORVANE_<NAME>_MODEL override.
    QUORVANE_VUSK_META_PORT      18379           Internal metadata port (loopback)
    QUORVANE_VUSK_DATA_PORT      17379           Internal data-node port
    QUORVANE_VUSK_RAFT_PORT      17380           Internal shard-Raft port
    QUORVANE_VUSK_METRICS_ADDR   127.0.0.1:19091 Prometheus metrics
)HELP";
  return kHelp;
}

namespace {

// Printable ASCII as is, every other byte as \xNN.
std::string escape_bytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') out.push_back(static_cast<char>(c));
    else out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

}  // namespace

OptionScan scan_options(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (!util::is_valid_utf8(args[i])) return {OptionScan::Outcome::not_utf8, args[i]};
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty()) continue;
    if (arg == "-h" || arg == "--help") return {OptionScan::Outcome::help, {}};
    if (arg == "-V" || arg == "--version") return {OptionScan::Outcome::version, {}};
    if (arg.front() == '-') return {OptionScan::Outcome::unknown_option, arg};
  }
  return {};
}

int run_cli(const std::vector<std::string>& args) {
  OptionScan scan = scan_options(args);
  switch (scan.outcome) {
    case OptionScan::Outcome::help:
      std::fwrite(help_text().data(), 1, help_text().size(), stdout);
      std::fflush(stdout);
      return 0;
    case OptionScan::Outcome::version:
      fmt::print(stdout, "quorvane-vusk {}\n", kVersion);
      std::fflush(stdout);
      return 0;
    case OptionScan::Outcome::unknown_option:
      fmt::print(stderr, "error: unknown option '{}'\n\n{}", scan.option, help_text());
      std::fflush(stderr);
      return 2;
    case OptionScan::Outcome::not_utf8:
      fmt::print(stderr, "error: argument is not valid UTF-8: {}\n", escape_bytes(scan.option));
      std::fflush(stderr);
      return 2;
    case OptionScan::Outcome::run:
      break;
  }

  // Set before any thread exists (the models may start some, the runtime
  // does): every component that reads it later uses one replica.
  ::setenv("QUORVANE_REPLICATION_FACTOR", "1", 1);

  // Both models load before the runtime and before logging: their messages
  // go straight to standard error.
  std::optional<EmbeddingModel> embedder = load_embedding_model();
  std::shared_ptr<Reranker> reranker = preload_reranker();

  std::expected<void, BootError> result;
  {
    util::Runtime runtime;
    result = runtime.block_on([&]() { return run_single_node(runtime, args, std::move(embedder), std::move(reranker)); });
    runtime.shutdown();  // cancels every task still running
  }
  if (!result) {
    std::string report = result.error().report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace quorvane::boot
