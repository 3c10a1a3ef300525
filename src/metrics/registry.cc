#include "metrics/registry.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "util/error.h"

namespace quorvane::metrics {

Histogram::Histogram(const std::vector<double>* bounds)
    : upper_bounds(bounds), buckets(new std::atomic<uint64_t>[bounds->size() + 1]) {
  for (size_t i = 0; i <= bounds->size(); ++i) buckets[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double v) {
  size_t i = std::lower_bound(upper_bounds->begin(), upper_bounds->end(), v) - upper_bounds->begin();
  buckets[i].fetch_add(1, std::memory_order_relaxed);
  uint64_t old_bits = sum_bits.load(std::memory_order_relaxed);
  while (!sum_bits.compare_exchange_weak(old_bits, std::bit_cast<uint64_t>(std::bit_cast<double>(old_bits) + v),
                                         std::memory_order_relaxed)) {
  }
  total.fetch_add(1, std::memory_order_relaxed);
}

double Histogram::sum() const { return std::bit_cast<double>(sum_bits.load(std::memory_order_relaxed)); }

const std::vector<double>& default_buckets() {
  static const std::vector<double> buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0};
  return buckets;
}

Family::Family(std::string name, std::string help, MetricKind kind, std::vector<std::string> label_names,
               std::vector<double> buckets)
    : family_name(std::move(name)),
      help_text(std::move(help)),
      metric_kind(kind),
      labels(std::move(label_names)),
      bucket_bounds(kind == MetricKind::histogram && buckets.empty() ? default_buckets() : std::move(buckets)) {
  QV_INVARIANT(std::is_sorted(bucket_bounds.begin(), bucket_bounds.end()), "histogram {} buckets must ascend",
               family_name);
  if (labels.empty()) (void)series({}, metric_kind);  // the one series of an unlabelled family
}

Family::Series& Family::series(std::vector<std::string> values, MetricKind wanted) {
  QV_INVARIANT(wanted == metric_kind, "metric {} used as another kind", family_name);
  QV_INVARIANT(values.size() == labels.size(), "metric {} takes {} label values, got {}", family_name,
               labels.size(), values.size());
  std::lock_guard lock(mutex);
  auto [it, inserted] = all_series.try_emplace(std::move(values));
  if (inserted) {
    switch (metric_kind) {
      case MetricKind::counter: it->second.counter = std::make_unique<Counter>(); break;
      case MetricKind::gauge: it->second.gauge = std::make_unique<Gauge>(); break;
      case MetricKind::histogram: it->second.histogram = std::make_unique<Histogram>(&bucket_bounds); break;
    }
  }
  return it->second;
}

namespace {
std::vector<std::string> to_vector(std::initializer_list<std::string_view> values) {
  return std::vector<std::string>(values.begin(), values.end());
}
}  // namespace

Counter& Family::counter(std::initializer_list<std::string_view> v) {
  return *series(to_vector(v), MetricKind::counter).counter;
}
Gauge& Family::gauge(std::initializer_list<std::string_view> v) {
  return *series(to_vector(v), MetricKind::gauge).gauge;
}
Histogram& Family::histogram(std::initializer_list<std::string_view> v) {
  return *series(to_vector(v), MetricKind::histogram).histogram;
}
Counter& Family::counter(const std::vector<std::string>& v) { return *series(v, MetricKind::counter).counter; }
Gauge& Family::gauge(const std::vector<std::string>& v) { return *series(v, MetricKind::gauge).gauge; }
Histogram& Family::histogram(const std::vector<std::string>& v) {
  return *series(v, MetricKind::histogram).histogram;
}

size_t Family::series_count() const {
  std::lock_guard lock(mutex);
  return all_series.size();
}

std::string format_sample_value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

std::string escape_label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string escape_help(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Label pairs are written sorted by label name, as the standard clients do;
// `le` of a histogram bucket comes last.
std::string label_text(const std::vector<std::pair<std::string, std::string>>& sorted_pairs,
                       std::string_view le = {}) {
  if (sorted_pairs.empty() && le.empty()) return "";
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : sorted_pairs) {
    if (!first) out += ',';
    first = false;
    out += fmt::format("{}=\"{}\"", name, escape_label_value(value));
  }
  if (!le.empty()) {
    if (!first) out += ',';
    out += fmt::format("le=\"{}\"", le);
  }
  return out + "}";
}

std::string_view kind_name(MetricKind kind) {
  switch (kind) {
    case MetricKind::counter: return "counter";
    case MetricKind::gauge: return "gauge";
    case MetricKind::histogram: return "histogram";
  }
  return "untyped";
}

}  // namespace

void Family::encode(std::string& out) const {
  std::lock_guard lock(mutex);
  if (all_series.empty()) return;
  // Series in the order of their sorted label pairs.
  std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, const Series*>> rows;
  rows.reserve(all_series.size());
  for (const auto& [values, s] : all_series) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i < labels.size(); ++i) pairs.emplace_back(labels[i], values[i]);
    std::sort(pairs.begin(), pairs.end());
    rows.emplace_back(std::move(pairs), &s);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", family_name, escape_help(help_text), family_name,
                     kind_name(metric_kind));
  for (const auto& [pairs, s] : rows) {
    switch (metric_kind) {
      case MetricKind::counter:
        out += fmt::format("{}{} {}\n", family_name, label_text(pairs), s->counter->value());
        break;
      case MetricKind::gauge:
        out += fmt::format("{}{} {}\n", family_name, label_text(pairs), s->gauge->value());
        break;
      case MetricKind::histogram: {
        const Histogram& h = *s->histogram;
        uint64_t cumulative = 0;
        for (size_t i = 0; i < bucket_bounds.size(); ++i) {
          cumulative += h.bucket_count(i);
          out += fmt::format("{}_bucket{} {}\n", family_name,
                             label_text(pairs, format_sample_value(bucket_bounds[i])), cumulative);
        }
        cumulative += h.bucket_count(bucket_bounds.size());
        out += fmt::format("{}_bucket{} {}\n", family_name, label_text(pairs, "+Inf"), cumulative);
        out += fmt::format("{}_sum{} {}\n", family_name, label_text(pairs), format_sample_value(h.sum()));
        // The count is the +Inf bucket read above: an observation landing
        // during this scrape must not make the two disagree.
        out += fmt::format("{}_count{} {}\n", family_name, label_text(pairs), cumulative);
        break;
      }
    }
  }
}

Family& Registry::register_family(std::string name, std::string help, MetricKind kind,
                                  std::vector<std::string> label_names, std::vector<double> buckets) {
  std::lock_guard lock(mutex);
  if (families.contains(name)) QV_FATAL("failed to register {}", name);
  auto family = std::make_unique<Family>(name, std::move(help), kind, std::move(label_names), std::move(buckets));
  Family& ref = *family;
  families.emplace(std::move(name), std::move(family));
  return ref;
}

Family* Registry::find(std::string_view name) const {
  std::lock_guard lock(mutex);
  auto it = families.find(name);
  return it == families.end() ? nullptr : it->second.get();
}

std::string Registry::encode() const {
  std::lock_guard lock(mutex);
  std::string out;
  for (const auto& [name, family] : families) family->encode(out);  // the map is ordered by name
  return out;
}

Registry& default_registry() {
  static Registry registry;
  return registry;
}

}  // namespace quorvane::metrics
