// The metric registry: families of counters, gauges and histograms in the
// Prometheus data model, and their text exposition (format 0.0.4).
//
// A family has a name, a help text, ordered label names and a kind. An
// unlabelled family has exactly one series from its creation, at 0; a
// labelled family gets a series when a component first asks for a
// combination of label values (in the order of the label names). Families
// and series are never removed, so references to them stay valid for the
// life of the registry.
//
// Updates are lock-free atomics; creating a series and collecting take the
// family's lock. A second family of the same name is a fatal error
// ("failed to register {name}").
//
// Thread safety: everything here may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::metrics {

enum class MetricKind { counter, gauge, histogram };

class Counter {
 public:
  void inc(uint64_t n = 1) { value_bits.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_bits.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_bits{0};
};

class Gauge {
 public:
  void set(int64_t v) { current.store(v, std::memory_order_relaxed); }
  void add(int64_t n) { current.fetch_add(n, std::memory_order_relaxed); }
  void sub(int64_t n) { current.fetch_sub(n, std::memory_order_relaxed); }
  void inc() { add(1); }
  void dec() { sub(1); }
  int64_t value() const { return current.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> current{0};
};

class Histogram {
 public:
  // bounds: ascending upper bounds; the +Inf bucket is implicit.
  explicit Histogram(const std::vector<double>* bounds);

  void observe(double v);
  uint64_t count() const { return total.load(std::memory_order_relaxed); }
  double sum() const;
  // Non-cumulative count of bucket i (bounds().size() is the +Inf bucket).
  uint64_t bucket_count(size_t i) const { return buckets[i].load(std::memory_order_relaxed); }
  const std::vector<double>& bounds() const { return *upper_bounds; }

 private:
  const std::vector<double>* upper_bounds;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets;
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> sum_bits{0};  // a double, updated by compare-and-swap
};

// The buckets of a histogram without buckets of its own (Prometheus's
// defaults).
const std::vector<double>& default_buckets();

class Family {
 public:
  Family(std::string name, std::string help, MetricKind kind, std::vector<std::string> label_names,
         std::vector<double> buckets = {});
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const std::string& name() const { return family_name; }
  const std::string& help() const { return help_text; }
  MetricKind kind() const { return metric_kind; }
  const std::vector<std::string>& label_names() const { return labels; }
  const std::vector<double>& buckets() const { return bucket_bounds; }

  // The series of these label values (created at 0 on first use). The count
  // must match the label names: a mismatch is a broken invariant.
  Counter& counter(std::initializer_list<std::string_view> values = {});
  Gauge& gauge(std::initializer_list<std::string_view> values = {});
  Histogram& histogram(std::initializer_list<std::string_view> values = {});
  Counter& counter(const std::vector<std::string>& values);
  Gauge& gauge(const std::vector<std::string>& values);
  Histogram& histogram(const std::vector<std::string>& values);

  size_t series_count() const;

  // Appends this family's HELP, TYPE and series lines; nothing when it has
  // no series.
  void encode(std::string& out) const;

 private:
  struct Series {
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
  };
  Series& series(std::vector<std::string> values, MetricKind wanted);

  const std::string family_name;
  const std::string help_text;
  const MetricKind metric_kind;
  const std::vector<std::string> labels;
  const std::vector<double> bucket_bounds;
  mutable std::mutex mutex;
  std::map<std::vector<std::string>, Series> all_series;  // guarded by mutex
};

class Registry {
 public:
  // Creates and registers a family; a second family of the same name is
  // fatal ("failed to register {name}").
  Family& register_family(std::string name, std::string help, MetricKind kind,
                          std::vector<std::string> label_names, std::vector<double> buckets = {});

  Family* find(std::string_view name) const;

  // Every family that has series, ordered by name, in the text format.
  std::string encode() const;

 private:
  mutable std::mutex mutex;
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families;  // guarded by mutex
};

// The process-wide registry, created on first use.
Registry& default_registry();

// Prometheus number rendering: integers plainly, "+Inf", "-Inf", "NaN",
// other values in their shortest round-trip decimal form.
std::string format_sample_value(double v);
// Escapes a label value (backslash, double quote, line feed).
std::string escape_label_value(std::string_view v);
// Escapes a help text (backslash, line feed).
std::string escape_help(std::string_view v);

}  // namespace quorvane::metrics
