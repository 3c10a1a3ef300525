#include "metadata/state/msgpack_codec.h"

#include <bitset>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "metadata/state/metadata_state.h"
#include "metadata/state/msgpack.h"
#include "metadata/state/records.h"
#include "util/type_traits.h"

namespace quorvane::metadata::state {
namespace {

using mp::Kind;
using mp::Reader;
using mp::Token;
using mp::Writer;

// Never reserve more than this many bytes' worth of elements from a count
// read off the input.
constexpr size_t kReserveCapBytes = size_t{1} << 20;

template <class T>
size_t reserve_count(uint64_t declared) {
  const size_t cap = kReserveCapBytes / (sizeof(T) == 0 ? 1 : sizeof(T));
  return static_cast<size_t>(std::min<uint64_t>(declared, cap));
}

// A value about to be read: its token, and the reader for its elements.
struct V {
  Reader& r;
  Token t;
};

DecodeResult<V> next_value(Reader& r) {
  auto t = r.next();
  if (!t) return std::unexpected(t.error());
  return V{r, *t};
}

// ------------------------------------------------------------ descriptors

template <class R>
struct RecordCodec;

#define QV_FIELDS(...) static constexpr auto members = std::make_tuple(__VA_ARGS__);

template <>
struct RecordCodec<CfOptions> {
  static constexpr std::string_view name = "CfOptions";
  static constexpr std::array<std::string_view, 0> fields{};
  static constexpr std::array<bool, 0> required{};
  static constexpr auto members = std::tuple<>{};
};

template <>
struct RecordCodec<CfMetadata> {
  static constexpr std::string_view name = "CfMetadata";
  static constexpr std::array<std::string_view, 7> fields{"name", "cf_id", "options", "created_at",
                                                          "cf_type", "namespace", "database"};
  static constexpr std::array<bool, 7> required{true, true, true, true, false, false, false};
  QV_FIELDS(&CfMetadata::name, &CfMetadata::cf_id, &CfMetadata::options, &CfMetadata::created_at,
            &CfMetadata::cf_type, &CfMetadata::namespace_name, &CfMetadata::database)
};

template <>
struct RecordCodec<NamespaceOptions> {
  static constexpr std::string_view name = "NamespaceOptions";
  static constexpr std::array<std::string_view, 1> fields{"max_databases"};
  static constexpr std::array<bool, 1> required{false};
  QV_FIELDS(&NamespaceOptions::max_databases)
};

template <>
struct RecordCodec<NamespaceMeta> {
  static constexpr std::string_view name = "NamespaceMeta";
  static constexpr std::array<std::string_view, 4> fields{"name", "tenant_id", "options", "created_at"};
  static constexpr std::array<bool, 4> required{true, true, false, true};
  QV_FIELDS(&NamespaceMeta::name, &NamespaceMeta::tenant_id, &NamespaceMeta::options,
            &NamespaceMeta::created_at)
};

template <>
struct RecordCodec<DatabaseOptions> {
  static constexpr std::string_view name = "DatabaseOptions";
  static constexpr std::array<std::string_view, 1> fields{"max_vector_indexes"};
  static constexpr std::array<bool, 1> required{false};
  QV_FIELDS(&DatabaseOptions::max_vector_indexes)
};

template <>
struct RecordCodec<DatabaseMeta> {
  static constexpr std::string_view name = "DatabaseMeta";
  static constexpr std::array<std::string_view, 4> fields{"namespace", "name", "options", "created_at"};
  static constexpr std::array<bool, 4> required{true, true, false, true};
  QV_FIELDS(&DatabaseMeta::namespace_name, &DatabaseMeta::name, &DatabaseMeta::options,
            &DatabaseMeta::created_at)
};

template <>
struct RecordCodec<ShardInfo> {
  static constexpr std::string_view name = "ShardInfo";
  static constexpr std::array<std::string_view, 9> fields{
      "id", "cf", "start_key", "end_key", "leader_node", "replicas", "learners", "status", "epoch"};
  static constexpr std::array<bool, 9> required{true, true, true, true, true, true, false, true, true};
  QV_FIELDS(&ShardInfo::id, &ShardInfo::cf, &ShardInfo::start_key, &ShardInfo::end_key,
            &ShardInfo::leader_node, &ShardInfo::replicas, &ShardInfo::learners, &ShardInfo::status,
            &ShardInfo::epoch)
};

template <>
struct RecordCodec<NodeInfo> {
  static constexpr std::string_view name = "NodeInfo";
  static constexpr std::array<std::string_view, 3> fields{"node_id", "data_addr", "raft_addr"};
  static constexpr std::array<bool, 3> required{true, true, true};
  QV_FIELDS(&NodeInfo::node_id, &NodeInfo::data_addr, &NodeInfo::raft_addr)
};

template <>
struct RecordCodec<AgentTeamGrant> {
  static constexpr std::string_view name = "AgentTeamGrant";
  static constexpr std::array<std::string_view, 6> fields{"agent_id",   "team_id",    "tenant_id",
                                                          "granted_at", "granted_by", "revoked_at"};
  static constexpr std::array<bool, 6> required{true, true, true, true, true, false};
  QV_FIELDS(&AgentTeamGrant::agent_id, &AgentTeamGrant::team_id, &AgentTeamGrant::tenant_id,
            &AgentTeamGrant::granted_at, &AgentTeamGrant::granted_by, &AgentTeamGrant::revoked_at)
};

template <>
struct RecordCodec<BranchMeta> {
  static constexpr std::string_view name = "BranchMeta";
  static constexpr std::array<std::string_view, 7> fields{
      "id", "parent_id", "parent_snapshot_seq", "created_at", "status", "label", "owner"};
  static constexpr std::array<bool, 7> required{true, true, true, true, true, true, false};
  QV_FIELDS(&BranchMeta::id, &BranchMeta::parent_id, &BranchMeta::parent_snapshot_seq,
            &BranchMeta::created_at, &BranchMeta::status, &BranchMeta::label, &BranchMeta::owner)
};

template <>
struct RecordCodec<VectorIndexMeta> {
  static constexpr std::string_view name = "VectorIndexMeta";
  static constexpr std::array<std::string_view, 10> fields{
      "index_name",    "node_ids",      "index_type",
      "dim",           "coarse_centroids", "centroid_node_assignments",
      "nprobe_coarse", "pre_centroid_vectors_unmigrated", "model_tag",
      "unified_graph"};
  static constexpr std::array<bool, 10> required{true, true, false, false, false,
                                                 false, false, false, false, false};
  QV_FIELDS(&VectorIndexMeta::index_name, &VectorIndexMeta::node_ids, &VectorIndexMeta::index_type,
            &VectorIndexMeta::dim, &VectorIndexMeta::coarse_centroids,
            &VectorIndexMeta::centroid_node_assignments, &VectorIndexMeta::nprobe_coarse,
            &VectorIndexMeta::pre_centroid_vectors_unmigrated, &VectorIndexMeta::model_tag,
            &VectorIndexMeta::unified_graph)
};

template <>
struct RecordCodec<GraphIndexMeta> {
  static constexpr std::string_view name = "GraphIndexMeta";
  static constexpr std::array<std::string_view, 16> fields{
      "index_name", "node_ids",  "index_type", "dim",       "m_max0",
      "coarse_centroids", "centroid_to_node", "nprobe", "partitions", "distributed",
      "cf_ids",     "metric",    "model_tag",  "default_decay_half_life_ms", "quantizer",
      "shared_sub"};
  static constexpr std::array<bool, 16> required{true, true, false, false, false, false, false, false,
                                                 false, false, false, false, false, false, false, false};
  QV_FIELDS(&GraphIndexMeta::index_name, &GraphIndexMeta::node_ids, &GraphIndexMeta::index_type,
            &GraphIndexMeta::dim, &GraphIndexMeta::m_max0, &GraphIndexMeta::coarse_centroids,
            &GraphIndexMeta::centroid_to_node, &GraphIndexMeta::nprobe, &GraphIndexMeta::partitions,
            &GraphIndexMeta::distributed, &GraphIndexMeta::cf_ids, &GraphIndexMeta::metric,
            &GraphIndexMeta::model_tag, &GraphIndexMeta::default_decay_half_life_ms,
            &GraphIndexMeta::quantizer, &GraphIndexMeta::shared_sub)
};

template <>
struct RecordCodec<WatchMeta> {
  static constexpr std::string_view name = "WatchMeta";
  static constexpr std::array<std::string_view, 6> fields{"watch_id", "agent_id", "kind",
                                                          "cf",       "target",   "target_shards"};
  static constexpr std::array<bool, 6> required{true, true, true, true, true, true};
  QV_FIELDS(&WatchMeta::watch_id, &WatchMeta::agent_id, &WatchMeta::kind, &WatchMeta::cf,
            &WatchMeta::target, &WatchMeta::target_shards)
};

template <>
struct RecordCodec<MetadataState> {
  static constexpr std::string_view name = "MetadataState";
  static constexpr std::array<std::string_view, 18> fields{
      "shards",         "column_families", "cf_id_to_name",    "nodes",
      "next_shard_id",  "next_cf_id",      "reserved_cf_ids",  "shard_lineage",
      "registry_epoch", "namespaces",      "databases",        "vector_indexes",
      "graph_indexes",  "agent_team_grants", "branches",       "next_branch_id",
      "watches",        "next_watch_id"};
  static constexpr std::array<bool, 18> required{true,  true,  true,  true,  true,  false,
                                                 false, false, false, false, false, true,
                                                 false, false, false, false, false, false};
  QV_FIELDS(&MetadataState::shards, &MetadataState::column_families, &MetadataState::cf_id_to_name,
            &MetadataState::nodes, &MetadataState::next_shard_id, &MetadataState::next_cf_id,
            &MetadataState::reserved_cf_ids, &MetadataState::shard_lineage,
            &MetadataState::registry_epoch, &MetadataState::namespaces, &MetadataState::databases,
            &MetadataState::vector_indexes, &MetadataState::graph_indexes,
            &MetadataState::agent_team_grants, &MetadataState::branches,
            &MetadataState::next_branch_id, &MetadataState::watches, &MetadataState::next_watch_id)
};
#undef QV_FIELDS

template <class R, class = void>
struct IsRecord : std::false_type {};
template <class R>
struct IsRecord<R, std::void_t<decltype(RecordCodec<R>::name)>> : std::true_type {};

template <class E, class = void>
struct IsEnum : std::false_type {};
template <class E>
struct IsEnum<E, std::void_t<decltype(EnumNames<E>::count)>> : std::true_type {};

using util::IsMap;
using util::IsOptional;
using util::IsPair;
using util::IsVector;

// ------------------------------------------------------------ writing

template <class T>
void write(Writer& w, const T& v);

template <class R>
void write_record(Writer& w, const R& rec) {
  using C = RecordCodec<R>;
  w.map_header(C::fields.size());
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((w.str(C::fields[I]), write(w, rec.*std::get<I>(C::members))), ...);
  }(std::make_index_sequence<C::fields.size()>{});
}

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.uint(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.str(v);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    w.bin(v.bytes);
  } else if constexpr (IsEnum<T>::value) {
    w.str(enum_name(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v) write(w, *v);
    else w.nil();
  } else if constexpr (IsVector<T>::value) {
    w.array_header(v.size());
    for (const auto& e : v) write(w, e);
  } else if constexpr (IsPair<T>::value) {
    w.array_header(2);
    write(w, v.first);
    write(w, v.second);
  } else if constexpr (IsMap<T>::value) {
    w.map_header(v.size());
    for (const auto& [k, x] : v) {
      write(w, k);
      write(w, x);
    }
  } else {
    static_assert(IsRecord<T>::value);
    write_record(w, v);
  }
}

// ------------------------------------------------------------ reading

template <class T>
DecodeResult<void> read(V v, T& out);

template <class T>
DecodeResult<void> read_uint(V v, T& out, std::string_view what) {
  constexpr uint64_t max = std::numeric_limits<T>::max();
  if (v.t.kind == Kind::UInt) {
    if (v.t.u > max) return std::unexpected(mp::invalid_value(fmt::format("integer `{}`", v.t.u), what));
    out = static_cast<T>(v.t.u);
    return {};
  }
  if (v.t.kind == Kind::SInt) {
    if (v.t.i < 0 || static_cast<uint64_t>(v.t.i) > max) {
      return std::unexpected(mp::invalid_value(fmt::format("integer `{}`", v.t.i), what));
    }
    out = static_cast<T>(v.t.i);
    return {};
  }
  return std::unexpected(mp::invalid_type(v.t, what));
}

DecodeResult<void> read_string(V v, std::string& out) {
  if (v.t.kind == Kind::Str) {
    mp::Utf8Check c = mp::check_utf8(v.t.data);
    if (!c.ok) {
      return std::unexpected(DecodeError{fmt::format("string found to be invalid utf8: {}", mp::utf8_error_text(c))});
    }
    out.assign(v.t.data.begin(), v.t.data.end());
    return {};
  }
  if (v.t.kind == Kind::Bin && !v.t.from_byte) {
    if (!mp::check_utf8(v.t.data).ok) return std::unexpected(mp::invalid_value("byte array", "a string"));
    out.assign(v.t.data.begin(), v.t.data.end());
    return {};
  }
  return std::unexpected(mp::invalid_type(v.t, "a string"));
}

// A field or variant name given as str (compared as bytes) or bin.
bool name_bytes(const Token& t, std::span<const uint8_t>& out) {
  if ((t.kind == Kind::Str || t.kind == Kind::Bin) && !t.from_byte) {
    out = t.data;
    return true;
  }
  return false;
}

bool bytes_equal(std::span<const uint8_t> a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](uint8_t x, char y) { return x == static_cast<uint8_t>(y); });
}

template <class E>
DecodeResult<E> variant_from_identifier(const Token& t) {
  using N = EnumNames<E>;
  std::span<const uint8_t> name;
  if (name_bytes(t, name)) {
    for (size_t i = 0; i < N::count; ++i) {
      if (bytes_equal(name, N::names[i])) return static_cast<E>(i);
    }
    return std::unexpected(mp::unknown_variant(mp::utf8_lossy(name), N::names));
  }
  if (t.kind == Kind::UInt) {
    if (t.u >= N::count) {
      return std::unexpected(mp::invalid_value(fmt::format("integer `{}`", t.u),
                                               fmt::format("variant index 0 <= i < {}", N::count)));
    }
    return static_cast<E>(t.u);
  }
  return std::unexpected(mp::invalid_type(t, "variant identifier"));
}

template <class E>
DecodeResult<void> read_enum(V v, E& out) {
  if (v.t.from_byte) {
    return std::unexpected(mp::invalid_type(v.t, fmt::format("enum {}", EnumNames<E>::type_name)));
  }
  if (v.t.kind == Kind::Map) {
    if (v.t.count != 1) return std::unexpected(mp::length_mismatch(v.t.count));
    auto key = v.r.next();
    if (!key) return std::unexpected(key.error());
    auto e = variant_from_identifier<E>(*key);
    if (!e) return std::unexpected(e.error());
    auto unit = v.r.next();
    if (!unit) return std::unexpected(unit.error());
    if (unit->kind != Kind::Nil) {
      return std::unexpected(DecodeError{fmt::format("wrong msgpack marker {}", mp::marker_name(unit->marker))});
    }
    v.r.leave();
    out = *e;
    return {};
  }
  if (v.t.kind == Kind::Str || v.t.kind == Kind::Bin || v.t.kind == Kind::UInt) {
    auto e = variant_from_identifier<E>(v.t);
    if (!e) return std::unexpected(e.error());
    out = *e;
    return {};
  }
  return std::unexpected(mp::invalid_type(v.t, "variant identifier"));
}

template <class T>
DecodeResult<void> read_vector(V v, std::vector<T>& out) {
  out.clear();
  if (v.t.kind == Kind::Array && !v.t.from_byte) {
    out.reserve(reserve_count<T>(v.t.count));
    for (uint32_t i = 0; i < v.t.count; ++i) {
      auto e = next_value(v.r);
      if (!e) return std::unexpected(e.error());
      T item{};
      if (auto r = read(*e, item); !r) return r;
      out.push_back(std::move(item));
    }
    v.r.leave();
    return {};
  }
  if (v.t.kind == Kind::Bin && !v.t.from_byte) {
    out.reserve(reserve_count<T>(v.t.data.size()));
    for (uint8_t b : v.t.data) {
      T item{};
      if (auto r = read(V{v.r, mp::byte_token(b)}, item); !r) return r;
      out.push_back(std::move(item));
    }
    return {};
  }
  return std::unexpected(mp::invalid_type(v.t, "a sequence"));
}

template <class A, class B>
DecodeResult<void> read_pair(V v, std::pair<A, B>& out) {
  static constexpr std::string_view kWhat = "a tuple of size 2";
  if (v.t.kind != Kind::Array || v.t.from_byte) return std::unexpected(mp::invalid_type(v.t, kWhat));
  if (v.t.count < 1) return std::unexpected(mp::invalid_length(0, kWhat));
  auto a = next_value(v.r);
  if (!a) return std::unexpected(a.error());
  if (auto r = read(*a, out.first); !r) return r;
  if (v.t.count < 2) return std::unexpected(mp::invalid_length(1, kWhat));
  auto b = next_value(v.r);
  if (!b) return std::unexpected(b.error());
  if (auto r = read(*b, out.second); !r) return r;
  if (v.t.count > 2) return std::unexpected(mp::length_mismatch(2));
  v.r.leave();
  return {};
}

template <class K, class T>
DecodeResult<void> read_map(V v, std::map<K, T>& out) {
  out.clear();
  if (v.t.kind != Kind::Map || v.t.from_byte) return std::unexpected(mp::invalid_type(v.t, "a map"));
  for (uint32_t i = 0; i < v.t.count; ++i) {
    auto kv = next_value(v.r);
    if (!kv) return std::unexpected(kv.error());
    K key{};
    if (auto r = read(*kv, key); !r) return r;
    auto vv = next_value(v.r);
    if (!vv) return std::unexpected(vv.error());
    T value{};
    if (auto r = read(*vv, value); !r) return r;
    out.insert_or_assign(std::move(key), std::move(value));  // a repeated key keeps the later value
  }
  v.r.leave();
  return {};
}

// Which field a map key names: its index, none (skip the value) or an error.
template <size_t N>
DecodeResult<std::optional<size_t>> field_index(const Token& key, const std::array<std::string_view, N>& fields) {
  if (key.kind == Kind::UInt) {
    if (key.u < N) return std::optional<size_t>(static_cast<size_t>(key.u));
    return std::optional<size_t>();
  }
  std::span<const uint8_t> name;
  if (name_bytes(key, name)) {
    for (size_t i = 0; i < N; ++i) {
      if (bytes_equal(name, fields[i])) return std::optional<size_t>(i);
    }
    return std::optional<size_t>();
  }
  return std::unexpected(mp::invalid_type(key, "field identifier"));
}

template <class R>
DecodeResult<void> read_field(R& rec, size_t index, V v) {
  using C = RecordCodec<R>;
  DecodeResult<void> result;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((index == I ? (result = read(v, rec.*std::get<I>(C::members)), true) : false) || ...);
  }(std::make_index_sequence<C::fields.size()>{});
  return result;
}

template <class R>
DecodeResult<void> read_record(V v, R& rec) {
  using C = RecordCodec<R>;
  constexpr size_t n = C::fields.size();
  rec = R{};
  // Built only for the error: records are read by the thousand.
  auto arity = [] { return mp::arity_text(fmt::format("struct {}", C::name), n); };
  if (v.t.kind == Kind::Map && !v.t.from_byte) {
    std::bitset<32> seen;
    for (uint32_t e = 0; e < v.t.count; ++e) {
      auto key = v.r.next();
      if (!key) return std::unexpected(key.error());
      auto idx = field_index(*key, C::fields);
      if (!idx) return std::unexpected(idx.error());
      if (!*idx) {
        if (auto r = v.r.skip(); !r) return r;
        continue;
      }
      if (seen.test(**idx)) return std::unexpected(mp::duplicate_field(C::fields[**idx]));
      seen.set(**idx);
      auto val = next_value(v.r);
      if (!val) return std::unexpected(val.error());
      if (auto r = read_field(rec, **idx, *val); !r) return r;
    }
    v.r.leave();
    for (size_t i = 0; i < n; ++i) {
      if (!seen.test(i) && C::required[i]) return std::unexpected(mp::missing_field(C::fields[i]));
    }
    return {};
  }
  if (v.t.kind == Kind::Array && !v.t.from_byte) {
    for (size_t i = 0; i < n; ++i) {
      if (i < v.t.count) {
        auto val = next_value(v.r);
        if (!val) return std::unexpected(val.error());
        if (auto r = read_field(rec, i, *val); !r) return r;
      } else if (C::required[i]) {
        return std::unexpected(mp::invalid_length(i, arity()));
      }
    }
    if (v.t.count > n) return std::unexpected(mp::length_mismatch(n));
    v.r.leave();
    return {};
  }
  if (v.t.kind == Kind::Bin && !v.t.from_byte) {
    // A binary is read as the sequence of its bytes, without a length check.
    for (size_t i = 0; i < n; ++i) {
      if (i < v.t.data.size()) {
        if (auto r = read_field(rec, i, V{v.r, mp::byte_token(v.t.data[i])}); !r) return r;
      } else if (C::required[i]) {
        return std::unexpected(mp::invalid_length(i, arity()));
      }
    }
    return {};
  }
  return std::unexpected(mp::invalid_type(v.t, fmt::format("struct {}", C::name)));
}

template <class T>
DecodeResult<void> read(V v, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v.t.kind != Kind::Bool) return std::unexpected(mp::invalid_type(v.t, "a boolean"));
    out = v.t.b;
    return {};
  } else if constexpr (std::is_same_v<T, float>) {
    switch (v.t.kind) {
      case Kind::UInt: out = static_cast<float>(v.t.u); return {};
      case Kind::SInt: out = static_cast<float>(v.t.i); return {};
      case Kind::F32:
      case Kind::F64: out = static_cast<float>(v.t.f); return {};
      default: return std::unexpected(mp::invalid_type(v.t, "f32"));
    }
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return read_uint(v, out, "u8");
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return read_uint(v, out, "u16");
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return read_uint(v, out, "u32");
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return read_uint(v, out, "u64");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v, out);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    if (v.t.kind == Kind::Bin && !v.t.from_byte) {
      if (v.t.data.size() != 16) {
        return std::unexpected(DecodeError{fmt::format(
            "UUID parsing failed: invalid length: expected 16 bytes, found {}", v.t.data.size())});
      }
      std::copy(v.t.data.begin(), v.t.data.end(), out.bytes.begin());
      return {};
    }
    return std::unexpected(mp::invalid_type(v.t, "a 16 byte array"));
  } else if constexpr (IsEnum<T>::value) {
    return read_enum(v, out);
  } else if constexpr (IsOptional<T>::value) {
    if (v.t.from_byte) return std::unexpected(mp::invalid_type(v.t, "option"));
    if (v.t.kind == Kind::Nil) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto r = read(v, inner); !r) return r;
    out = std::move(inner);
    return {};
  } else if constexpr (IsVector<T>::value) {
    return read_vector(v, out);
  } else if constexpr (IsPair<T>::value) {
    return read_pair(v, out);
  } else if constexpr (IsMap<T>::value) {
    return read_map(v, out);
  } else {
    static_assert(IsRecord<T>::value);
    return read_record(v, out);
  }
}

}  // namespace

template <class R>
std::vector<uint8_t> encode_msgpack(const R& record) {
  std::vector<uint8_t> out;
  Writer w(out);
  write(w, record);
  return out;
}

template <class R>
DecodeResult<R> decode_msgpack(std::span<const uint8_t> data) {
  Reader r(data);
  auto v = next_value(r);
  if (!v) return std::unexpected(v.error());
  R rec{};
  if (auto res = read(*v, rec); !res) return std::unexpected(res.error());
  return rec;
}

#define QV_INSTANTIATE(R)                                              \
  template std::vector<uint8_t> encode_msgpack<R>(const R&);           \
  template DecodeResult<R> decode_msgpack<R>(std::span<const uint8_t>);
QV_INSTANTIATE(CfOptions)
QV_INSTANTIATE(CfMetadata)
QV_INSTANTIATE(NamespaceOptions)
QV_INSTANTIATE(NamespaceMeta)
QV_INSTANTIATE(DatabaseOptions)
QV_INSTANTIATE(DatabaseMeta)
QV_INSTANTIATE(ShardInfo)
QV_INSTANTIATE(NodeInfo)
QV_INSTANTIATE(AgentTeamGrant)
QV_INSTANTIATE(BranchMeta)
QV_INSTANTIATE(VectorIndexMeta)
QV_INSTANTIATE(GraphIndexMeta)
QV_INSTANTIATE(WatchMeta)
QV_INSTANTIATE(MetadataState)
#undef QV_INSTANTIATE

void MetadataState::serialize(std::vector<uint8_t>& out) const {
  Writer w(out);
  write(w, *this);
}

std::vector<uint8_t> MetadataState::serialize() const { return encode_msgpack(*this); }

DecodeResult<MetadataState> MetadataState::deserialize(std::span<const uint8_t> data) {
  return decode_msgpack<MetadataState>(data);
}

}  // namespace quorvane::metadata::state
