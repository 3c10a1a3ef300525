#include "engine/triple/bgp.h"

#include <array>
#include <unordered_set>

#include "util/error.h"

namespace quorvane::engine::triple {
namespace {

std::array<const PatternTerm*, 3> positions(const TriplePattern& p) {
  return {&p.subject, &p.predicate, &p.object};
}

}  // namespace

std::vector<size_t> order_bgp_patterns(std::span<const TriplePattern> patterns) {
  std::vector<bool> placed(patterns.size(), false);
  std::unordered_set<uint64_t> bound;
  std::vector<size_t> order;
  order.reserve(patterns.size());

  for (size_t step = 0; step < patterns.size(); ++step) {
    bool have_best = false;
    size_t best = 0;
    int best_score = 0;
    bool best_connected = false;
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (placed[i]) continue;
      int score = 0;
      bool connected = false;
      for (const PatternTerm* term : positions(patterns[i])) {
        if (std::holds_alternative<PatternConst>(*term)) {
          ++score;
        } else if (bound.contains(std::get<PatternVar>(*term).id)) {
          // A variable filling two positions counts once per position.
          ++score;
          connected = true;
        }
      }
      if (!have_best || score > best_score || (score == best_score && connected && !best_connected)) {
        have_best = true;
        best = i;
        best_score = score;
        best_connected = connected;
      }
    }
    if (!have_best) QV_FATAL("at least one unplaced pattern remains");
    placed[best] = true;
    for (const PatternTerm* term : positions(patterns[best])) {
      if (const auto* var = std::get_if<PatternVar>(term)) bound.insert(var->id);
    }
    order.push_back(best);
  }
  return order;
}

}  // namespace quorvane::engine::triple
