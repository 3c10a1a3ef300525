#include "engine/embedding/accelerator.h"

#include "util/env.h"
#include "util/log.h"

namespace quorvane::engine::embedding {

namespace {
constexpr const char* kLog = "quorvane::engine::embedding::model";
}

std::optional<StaticShape> parse_static_artefact(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = "_fp16.onnx";
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  size_t sep = mid.find("_l");
  if (sep == std::string_view::npos) return std::nullopt;
  auto b = util::parse_unsigned_decimal(mid.substr(0, sep), UINT64_MAX);
  auto l = util::parse_unsigned_decimal(mid.substr(sep + 2), UINT64_MAX);
  if (!b || !l || *b == 0 || *l == 0) return std::nullopt;
  return StaticShape{*b, *l};
}

AcceleratorHealth::Verdict AcceleratorHealth::on_failure(const std::function<bool()>& rebuild) {
  if (downgraded_.load()) return Verdict::AlreadyDowngraded;
  uint32_t c = consecutive_.fetch_add(1) + 1;
  if (c < kThreshold) {
    QV_LOG_WARN(kLog, "[EmbedGpu] batch failed ({}/{}), CPU fallback", c, kThreshold);
    return Verdict::Fallback;
  }
  if (!rebuild_tried_.exchange(true)) {
    QV_LOG_WARN(kLog, "[EmbedGpu] {} consecutive failures; rebuilding before CPU downgrade", c);
    if (!rebuild()) {
      downgraded_.store(true);
      QV_LOG_WARN(kLog, "[EmbedGpu] rebuild failed; disabling GPU lane for CPU");
      return Verdict::HealFailed;
    }
    consecutive_.store(0);
    QV_LOG_WARN(kLog, "[EmbedGpu] healed via rebuild");
    return Verdict::Healed;
  }
  if (!downgraded_.exchange(true))
    QV_LOG_WARN(kLog, "[EmbedGpu] DOWNGRADED to CPU after {} consecutive failures (rebuild already tried)", c);
  return Verdict::Downgraded;
}

}  // namespace quorvane::engine::embedding
