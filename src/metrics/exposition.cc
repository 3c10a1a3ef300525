#include "metrics/exposition.h"

#include <mutex>
#include <set>
#include <shared_mutex>

#include "metrics/registry.h"

namespace quorvane::metrics {
namespace {

std::shared_mutex g_extra_mutex;
std::string g_extra_text;  // guarded by g_extra_mutex

// Names declared by "# TYPE <name> <kind>" lines.
std::set<std::string, std::less<>> declared_families(std::string_view text) {
  std::set<std::string, std::less<>> names;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    constexpr std::string_view kType = "# TYPE ";
    if (!line.starts_with(kType)) continue;
    line.remove_prefix(kType.size());
    names.emplace(line.substr(0, line.find(' ')));
  }
  return names;
}

// The registry's text without the blocks of the given families. Each block
// begins with its "# HELP" line and runs to the next "# HELP".
std::string without_families(const std::string& text, const std::set<std::string, std::less<>>& drop) {
  if (drop.empty()) return text;
  std::string out;
  bool skipping = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + pos, end - pos);
    pos = end;
    constexpr std::string_view kHelp = "# HELP ";
    if (line.starts_with(kHelp)) {
      std::string_view rest = line.substr(kHelp.size());
      skipping = drop.contains(rest.substr(0, rest.find(' ')));
    }
    if (!skipping) out += line;
  }
  return out;
}

}  // namespace

std::string gather_metrics_text() {
  std::string registry_text = default_registry().encode();
  std::shared_lock lock(g_extra_mutex);
  std::string out = without_families(registry_text, declared_families(g_extra_text));
  out += g_extra_text;
  return out;
}

void set_extra_metrics_text(std::string text) {
  std::unique_lock lock(g_extra_mutex);
  g_extra_text = std::move(text);
}

}  // namespace quorvane::metrics
