#include "metadata/json/json_codec.h"

#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "metadata/state/msgpack.h"
#include "util/type_traits.h"

namespace quorvane::metadata::json {
namespace {

using namespace quorvane::metadata::state;
namespace mp = quorvane::metadata::state::mp;

// ------------------------------------------------------------ descriptors

enum class Req : uint8_t {
  Required,     // missing in an object or an array: an error
  Default,      // missing: the member's default
  MapOptional,  // missing in an object: none; an array must still hold it
};

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  Req req;
};
template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, Req req = Req::Required) {
  return {name, member, req};
}

template <class R>
struct JsonRecord;

#define QV_JSON_RECORD(T, EXPECT, ...)                                 \
  template <>                                                          \
  struct JsonRecord<T> {                                               \
    static constexpr std::string_view expecting = EXPECT;              \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);       \
  };

constexpr Req D = Req::Default;

QV_JSON_RECORD(ShardInfo, "struct ShardInfo", field("id", &ShardInfo::id), field("cf", &ShardInfo::cf),
               field("start_key", &ShardInfo::start_key), field("end_key", &ShardInfo::end_key),
               field("leader_node", &ShardInfo::leader_node), field("replicas", &ShardInfo::replicas),
               field("learners", &ShardInfo::learners, D), field("status", &ShardInfo::status),
               field("epoch", &ShardInfo::epoch))
QV_JSON_RECORD(NodeInfo, "struct NodeInfo", field("node_id", &NodeInfo::node_id),
               field("data_addr", &NodeInfo::data_addr), field("raft_addr", &NodeInfo::raft_addr))
QV_JSON_RECORD(NamespaceOptions, "struct NamespaceOptions", field("max_databases", &NamespaceOptions::max_databases, D))
QV_JSON_RECORD(DatabaseOptions, "struct DatabaseOptions",
               field("max_vector_indexes", &DatabaseOptions::max_vector_indexes, D))
QV_JSON_RECORD(WatchMeta, "struct WatchMeta", field("watch_id", &WatchMeta::watch_id),
               field("agent_id", &WatchMeta::agent_id), field("kind", &WatchMeta::kind), field("cf", &WatchMeta::cf),
               field("target", &WatchMeta::target), field("target_shards", &WatchMeta::target_shards))
QV_JSON_RECORD(AgentTeamGrant, "struct AgentTeamGrant", field("agent_id", &AgentTeamGrant::agent_id),
               field("team_id", &AgentTeamGrant::team_id), field("tenant_id", &AgentTeamGrant::tenant_id),
               field("granted_at", &AgentTeamGrant::granted_at), field("granted_by", &AgentTeamGrant::granted_by),
               field("revoked_at", &AgentTeamGrant::revoked_at, D))
QV_JSON_RECORD(BranchMeta, "struct BranchMeta", field("id", &BranchMeta::id),
               field("parent_id", &BranchMeta::parent_id),
               field("parent_snapshot_seq", &BranchMeta::parent_snapshot_seq),
               field("created_at", &BranchMeta::created_at), field("status", &BranchMeta::status),
               field("label", &BranchMeta::label), field("owner", &BranchMeta::owner, D))
QV_JSON_RECORD(VectorIndexMeta, "struct VectorIndexMeta", field("index_name", &VectorIndexMeta::index_name),
               field("node_ids", &VectorIndexMeta::node_ids), field("index_type", &VectorIndexMeta::index_type, D),
               field("dim", &VectorIndexMeta::dim, D), field("coarse_centroids", &VectorIndexMeta::coarse_centroids, D),
               field("centroid_node_assignments", &VectorIndexMeta::centroid_node_assignments, D),
               field("nprobe_coarse", &VectorIndexMeta::nprobe_coarse, D),
               field("pre_centroid_vectors_unmigrated", &VectorIndexMeta::pre_centroid_vectors_unmigrated, D),
               field("model_tag", &VectorIndexMeta::model_tag, D),
               field("unified_graph", &VectorIndexMeta::unified_graph, D))
QV_JSON_RECORD(GraphIndexMeta, "struct GraphIndexMeta", field("index_name", &GraphIndexMeta::index_name),
               field("node_ids", &GraphIndexMeta::node_ids), field("index_type", &GraphIndexMeta::index_type, D),
               field("dim", &GraphIndexMeta::dim, D), field("m_max0", &GraphIndexMeta::m_max0, D),
               field("coarse_centroids", &GraphIndexMeta::coarse_centroids, D),
               field("centroid_to_node", &GraphIndexMeta::centroid_to_node, D),
               field("nprobe", &GraphIndexMeta::nprobe, D), field("partitions", &GraphIndexMeta::partitions, D),
               field("distributed", &GraphIndexMeta::distributed, D), field("cf_ids", &GraphIndexMeta::cf_ids, D),
               field("metric", &GraphIndexMeta::metric, D), field("model_tag", &GraphIndexMeta::model_tag, D),
               field("default_decay_half_life_ms", &GraphIndexMeta::default_decay_half_life_ms, D),
               field("quantizer", &GraphIndexMeta::quantizer, D), field("shared_sub", &GraphIndexMeta::shared_sub, D))

// Management bodies and agent records.
QV_JSON_RECORD(CreateCfRequest, "struct CreateCfRequest", field("name", &CreateCfRequest::name))
QV_JSON_RECORD(SplitShardRequest, "struct SplitShardRequest", field("split_key_hex", &SplitShardRequest::split_key_hex))
QV_JSON_RECORD(UpdateReplicasRequest, "struct UpdateReplicasRequest", field("replicas", &UpdateReplicasRequest::replicas))
QV_JSON_RECORD(TransferLeaderRequest, "struct TransferLeaderRequest",
               field("new_leader", &TransferLeaderRequest::new_leader))
QV_JSON_RECORD(LearnerOverlayRequest, "struct LearnerOverlayRequest", field("node_id", &LearnerOverlayRequest::node_id))
QV_JSON_RECORD(LoginRequest, "struct LoginRequest", field("username", &LoginRequest::username),
               field("password", &LoginRequest::password))
QV_JSON_RECORD(CreateUserRequest, "struct CreateUserRequest", field("username", &CreateUserRequest::username),
               field("password", &CreateUserRequest::password), field("role", &CreateUserRequest::role))
QV_JSON_RECORD(RedriveState, "struct RedriveState", field("attempts", &RedriveState::attempts),
               field("next_due_ms", &RedriveState::next_due_ms), field("timer_due_ms", &RedriveState::timer_due_ms),
               field("timer_reason", &RedriveState::timer_reason, D), field("last_error", &RedriveState::last_error, D),
               field("dead_lettered", &RedriveState::dead_lettered),
               field("dead_lettered_at_ms", &RedriveState::dead_lettered_at_ms),
               field("dead_letter_reason", &RedriveState::dead_letter_reason, D))

// Operation payloads (struct variants and the one member of newtype ones).
#define QV_OP(T, ...) QV_JSON_RECORD(op::T, "struct variant MetadataOp::" #T, __VA_ARGS__)
QV_OP(CreateShard, field("shard", &op::CreateShard::shard))
QV_OP(DeleteShard, field("shard_id", &op::DeleteShard::shard_id))
QV_OP(UpdateShardLeader, field("shard_id", &op::UpdateShardLeader::shard_id),
      field("leader", &op::UpdateShardLeader::leader), field("origin", &op::UpdateShardLeader::origin, D),
      field("proposed_at_ms", &op::UpdateShardLeader::proposed_at_ms, D))
QV_OP(UpdateShardReplicas, field("shard_id", &op::UpdateShardReplicas::shard_id),
      field("replicas", &op::UpdateShardReplicas::replicas))
QV_OP(DemoteShardReplicaToLearner, field("shard_id", &op::DemoteShardReplicaToLearner::shard_id),
      field("node_id", &op::DemoteShardReplicaToLearner::node_id))
QV_OP(PromoteShardLearner, field("shard_id", &op::PromoteShardLearner::shard_id),
      field("node_id", &op::PromoteShardLearner::node_id))
QV_OP(UpdateShardStatus, field("shard_id", &op::UpdateShardStatus::shard_id),
      field("status", &op::UpdateShardStatus::status))
QV_OP(BatchUpdateShardStatus, field("updates", &op::BatchUpdateShardStatus::updates))
QV_OP(SplitShard, field("shard_id", &op::SplitShard::shard_id), field("split_key", &op::SplitShard::split_key),
      field("new_shard_id", &op::SplitShard::new_shard_id))
QV_OP(MergeShard, field("left_id", &op::MergeShard::left_id), field("right_id", &op::MergeShard::right_id),
      field("new_shard_id", &op::MergeShard::new_shard_id))
QV_OP(RegisterNode, field("node", &op::RegisterNode::node))
QV_OP(UnregisterNode, field("node_id", &op::UnregisterNode::node_id))
QV_OP(CreateNamespace, field("name", &op::CreateNamespace::name), field("tenant_id", &op::CreateNamespace::tenant_id),
      field("options", &op::CreateNamespace::options, D))
QV_OP(DropNamespace, field("name", &op::DropNamespace::name))
QV_OP(CreateDatabase, field("namespace", &op::CreateDatabase::namespace_name),
      field("name", &op::CreateDatabase::name), field("options", &op::CreateDatabase::options, D))
QV_OP(DropDatabase, field("namespace", &op::DropDatabase::namespace_name), field("name", &op::DropDatabase::name))
QV_OP(CreateColumnFamily, field("name", &op::CreateColumnFamily::name),
      field("cf_id", &op::CreateColumnFamily::cf_id), field("options", &op::CreateColumnFamily::options),
      field("cf_type", &op::CreateColumnFamily::cf_type, D))
QV_OP(ReserveCfId, field("name", &op::ReserveCfId::name), field("cf_id", &op::ReserveCfId::cf_id))
QV_OP(DropColumnFamily, field("name", &op::DropColumnFamily::name))
QV_OP(CreateVectorIndex, field("index", &op::CreateVectorIndex::index))
QV_OP(UpdateVectorIndex, field("index", &op::UpdateVectorIndex::index))
QV_OP(DropVectorIndex, field("index_name", &op::DropVectorIndex::index_name))
QV_OP(CreateGraphIndex, field("index", &op::CreateGraphIndex::index))
QV_OP(CreateGraph, field("cf_name", &op::CreateGraph::cf_name), field("cf_id", &op::CreateGraph::cf_id),
      field("cf_type", &op::CreateGraph::cf_type), field("shard", &op::CreateGraph::shard),
      field("graph_index", &op::CreateGraph::graph_index, Req::MapOptional))
QV_OP(UpdateGraphIndex, field("index", &op::UpdateGraphIndex::index))
QV_OP(DropGraphIndex, field("index_name", &op::DropGraphIndex::index_name))
QV_OP(GrantAgentTeam, field("grant", &op::GrantAgentTeam::grant))
QV_OP(RevokeAgentTeam, field("agent_id", &op::RevokeAgentTeam::agent_id),
      field("team_id", &op::RevokeAgentTeam::team_id), field("tenant_id", &op::RevokeAgentTeam::tenant_id),
      field("revoked_at", &op::RevokeAgentTeam::revoked_at))
QV_OP(CreateBranch, field("branch", &op::CreateBranch::branch))
QV_OP(UpdateBranchStatus, field("branch_id", &op::UpdateBranchStatus::branch_id),
      field("status", &op::UpdateBranchStatus::status))
QV_OP(DeleteBranch, field("branch_id", &op::DeleteBranch::branch_id))
QV_OP(RegisterWatch, field("watch", &op::RegisterWatch::watch))
QV_OP(UnregisterWatch, field("watch_id", &op::UnregisterWatch::watch_id))
#undef QV_OP
#undef QV_JSON_RECORD

// Variants that carry one value directly.
constexpr std::array<bool, 33> kNewtype = [] {
  std::array<bool, 33> a{};
  for (size_t i : {0, 1, 10, 19, 20, 22, 24, 28, 31}) a[i] = true;
  return a;
}();

template <class R, class = void>
struct IsRecord : std::false_type {};
template <class R>
struct IsRecord<R, std::void_t<decltype(JsonRecord<R>::fields)>> : std::true_type {};
template <class E, class = void>
struct IsEnum : std::false_type {};
template <class E>
struct IsEnum<E, std::void_t<decltype(EnumNames<E>::count)>> : std::true_type {};
using util::IsOptional;
using util::IsPair;
using util::IsVector;

template <class R>
constexpr size_t field_count() {
  return std::tuple_size_v<std::remove_cv_t<decltype(JsonRecord<R>::fields)>>;
}

// ------------------------------------------------------------ writing

void write_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void write_float(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out += s;
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <class T>
void write(std::string& out, const T& v);

template <class R>
void write_record(std::string& out, const R& rec) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((out += first ? "" : ",", first = false, write_escaped(out, f.name), out.push_back(':'),
          write(out, rec.*(f.member))),
         ...);
      },
      JsonRecord<R>::fields);
  out.push_back('}');
}

template <class T>
void write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, float>) {
    write_float(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    out += fmt::format("{}", static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_escaped(out, v);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    write_escaped(out, v.to_string());
  } else if constexpr (std::is_same_v<T, CfOptions>) {
    out += "{}";
  } else if constexpr (IsEnum<T>::value) {
    write_escaped(out, enum_name(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v) write(out, *v);
    else out += "null";
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      write(out, v[i]);
    }
    out.push_back(']');
  } else if constexpr (IsPair<T>::value) {
    out.push_back('[');
    write(out, v.first);
    out.push_back(',');
    write(out, v.second);
    out.push_back(']');
  } else {
    static_assert(IsRecord<T>::value);
    write_record(out, v);
  }
}

// ------------------------------------------------------------ reading

template <class T>
JsonResult<void> read(JsonReader& r, T& out);

template <class T>
std::unexpected<JsonError> type_error(JsonReader& r, std::string_view expected) {
  auto found = r.describe_value();
  if (!found) return std::unexpected(found.error());
  return std::unexpected(r.invalid_type(*found, expected));
}

template <class T>
JsonResult<void> read_uint(JsonReader& r, T& out, std::string_view what) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.error_here("EOF while parsing a value"));
  if (*c != '-' && (*c < '0' || *c > '9')) return type_error<T>(r, what);
  auto n = r.parse_number();
  if (!n) return std::unexpected(n.error());
  constexpr uint64_t max = std::numeric_limits<T>::max();
  switch (n->kind) {
    case Number::Kind::UInt:
      if (n->u > max) {
        return std::unexpected(r.error_here(fmt::format("invalid value: integer `{}`, expected {}", n->u, what)));
      }
      out = static_cast<T>(n->u);
      return {};
    case Number::Kind::SInt:
      return std::unexpected(r.error_here(fmt::format("invalid value: integer `{}`, expected {}", n->i, what)));
    case Number::Kind::Float: {
      Found f;
      f.kind = FoundKind::Float;
      f.f = n->f;
      return std::unexpected(r.invalid_type(f, what));
    }
  }
  return {};
}

JsonResult<void> read_string(JsonReader& r, std::string& out) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.error_here("EOF while parsing a value"));
  if (*c != '"') return type_error<std::string>(r, "a string");
  auto s = r.parse_string();
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

// The UUID text forms: hyphenated, simple, braced, URN; hex digits of either case.
std::expected<Uuid, std::string> parse_uuid_text(std::string_view s) {
  std::string_view body = s;
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") body = s.substr(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') body = s.substr(1, 36);
  else if (s.size() != 36 && s.size() != 32) {
    return std::unexpected(fmt::format("invalid length: expected length 32 for simple format, found {}", s.size()));
  }
  std::string hex;
  if (body.size() == 36) {
    static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
    size_t at = 0;
    for (size_t g = 0; g < 5; ++g) {
      if (g > 0) {
        if (body[at] != '-') return std::unexpected(fmt::format("invalid group count: expected 5, found {}", g));
        ++at;
      }
      for (size_t i = 0; i < kGroups[g]; ++i, ++at) {
        if (body[at] == '-') {
          return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroups[g], i));
        }
        hex.push_back(body[at]);
      }
    }
  } else if (body.size() == 32) {
    hex = std::string(body);
  } else {
    return std::unexpected(fmt::format("invalid length: expected length 32 for simple format, found {}", body.size()));
  }
  Uuid u;
  for (size_t i = 0; i < 32; ++i) {
    const char c = hex[i];
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) {
      return std::unexpected(fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}`", c));
    }
    u.bytes[i / 2] = static_cast<uint8_t>(u.bytes[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  return u;
}

JsonResult<void> read_uuid(JsonReader& r, Uuid& out) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.error_here("EOF while parsing a value"));
  if (*c != '"') return type_error<Uuid>(r, "a formatted UUID string");
  auto s = r.parse_string();
  if (!s) return std::unexpected(s.error());
  auto u = parse_uuid_text(*s);
  if (!u) return std::unexpected(r.error_here(fmt::format("UUID parsing failed: {}", u.error())));
  out = *u;
  return {};
}

template <class E>
JsonResult<E> variant_by_name(JsonReader& r, const std::string& name) {
  if (auto e = enum_from_name<E>(name)) return *e;
  return std::unexpected(r.error_here(fmt::format("unknown variant `{}`, expected {}", name,
                                                  mp::one_of(EnumNames<E>::names))));
}

// An enumeration: its name as a string, or {"Name": null}. With `payload`
// set, the object form reads the variant's data instead of null.
template <class E, class Payload>
JsonResult<E> read_enum_with(JsonReader& r, Payload&& payload) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.error_here("EOF while parsing a value"));
  if (*c == '"') {
    auto s = r.parse_string();
    if (!s) return std::unexpected(s.error());
    return variant_by_name<E>(r, *s);
  }
  if (*c != '{') return std::unexpected(r.error_peek("expected value"));
  r.bump();
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  auto k = r.peek();
  if (!k) return std::unexpected(r.error_here("EOF while parsing a value"));
  if (*k == '}') return std::unexpected(r.error_peek("expected value"));
  if (*k != '"') return type_error<E>(r, "variant identifier");
  auto key = r.parse_string();
  if (!key) return std::unexpected(key.error());
  auto e = variant_by_name<E>(r, *key);
  if (!e) return std::unexpected(e.error());
  auto colon = r.peek();
  if (!colon) return std::unexpected(r.error_here("EOF while parsing an object"));
  if (*colon != ':') return std::unexpected(r.error_peek("expected `:`"));
  r.bump();
  if (auto p = payload(*e); !p) return std::unexpected(p.error());
  auto close = r.peek();
  if (!close) return std::unexpected(r.error_here("EOF while parsing an object"));
  if (*close != '}') return std::unexpected(r.error_peek("expected value"));
  r.bump();
  r.leave();
  return e;
}

JsonResult<void> read_unit(JsonReader& r) {
  auto c = r.peek();
  if (c && *c == 'n') {
    r.bump();
    return r.parse_ident("ull");
  }
  if (!c) return std::unexpected(r.error_here("EOF while parsing a value"));
  return type_error<void>(r, "unit");
}

template <class E>
JsonResult<void> read_enum(JsonReader& r, E& out) {
  auto e = read_enum_with<E>(r, [&](E) { return read_unit(r); });
  if (!e) return std::unexpected(e.error());
  out = *e;
  return {};
}

// Walks the elements of a list: next() tells whether another element
// follows (consuming the separating comma), finish() the closing bracket.
class ListWalk {
 public:
  explicit ListWalk(JsonReader& r) : r(r) {}
  JsonResult<bool> next() {
    if (ended) return false;
    auto c = r.peek();
    if (!c) return std::unexpected(r.error_here("EOF while parsing a list"));
    if (*c == ']') {
      ended = true;
      return false;
    }
    if (!first) {
      if (*c != ',') return std::unexpected(r.error_peek("expected `,` or `]`"));
      r.bump();
      auto n = r.peek();
      if (!n) return std::unexpected(r.error_here("EOF while parsing a value"));
      if (*n == ']') return std::unexpected(r.error_peek("trailing comma"));
    }
    first = false;
    return true;
  }
  // After the caller read all it wanted: the list must close here.
  JsonResult<void> finish() {
    auto c = r.peek();
    if (!c) return std::unexpected(r.error_here("EOF while parsing a list"));
    if (*c == ']') {
      r.bump();
      r.leave();
      return {};
    }
    if (*c == ',') {
      r.bump();
      auto n = r.peek();
      if (n && *n == ']') return std::unexpected(r.error_peek("trailing comma"));
    }
    return std::unexpected(r.error_peek("trailing characters"));
  }

 private:
  JsonReader& r;
  bool first = true;
  bool ended = false;
};

template <class T>
JsonResult<void> read_vector(JsonReader& r, std::vector<T>& out) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.error_here("EOF while parsing a value"));
  if (*c != '[') return type_error<T>(r, "a sequence");
  r.bump();
  if (auto e = r.enter(); !e) return e;
  out.clear();
  ListWalk walk(r);
  while (true) {
    auto more = walk.next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    T item{};
    if (auto e = read(r, item); !e) return e;
    out.push_back(std::move(item));
  }
  return walk.finish();
}

template <class A, class B>
JsonResult<void> read_pair(JsonReader& r, std::pair<A, B>& out) {
  static constexpr std::string_view kWhat = "a tuple of size 2";
  auto c = r.peek();
  if (!c) return std::unexpected(r.error_here("EOF while parsing a value"));
  if (*c != '[') return type_error<A>(r, kWhat);
  r.bump();
  if (auto e = r.enter(); !e) return e;
  ListWalk walk(r);
  auto more = walk.next();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(r.error_here(fmt::format("invalid length 0, expected {}", kWhat)));
  if (auto e = read(r, out.first); !e) return e;
  more = walk.next();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(r.error_here(fmt::format("invalid length 1, expected {}", kWhat)));
  if (auto e = read(r, out.second); !e) return e;
  return walk.finish();
}

JsonResult<void> read_cf_options(JsonReader& r) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.error_here("EOF while parsing a value"));
  if (*c == '{') return r.skip_value();
  if (*c == '[') {
    r.bump();
    if (auto e = r.enter(); !e) return e;
    ListWalk walk(r);
    return walk.finish();  // only the empty list
  }
  return type_error<CfOptions>(r, "struct CfOptions");
}

template <class R>
JsonResult<void> read_field(JsonReader& r, R& rec, size_t index) {
  JsonResult<void> result;
  std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        (void)((i++ == index ? (result = read(r, rec.*(f.member)), true) : false) || ...);
      },
      JsonRecord<R>::fields);
  return result;
}

template <class R>
constexpr auto field_names() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    JsonRecord<R>::fields);
}
template <class R>
constexpr auto field_reqs() {
  return std::apply([](const auto&... f) { return std::array<Req, sizeof...(f)>{f.req...}; }, JsonRecord<R>::fields);
}

template <class R>
JsonResult<void> read_record(JsonReader& r, R& rec) {
  constexpr size_t n = field_count<R>();
  constexpr auto names = field_names<R>();
  constexpr auto reqs = field_reqs<R>();
  const std::string_view expecting = JsonRecord<R>::expecting;
  rec = R{};
  auto c = r.peek();
  if (!c) return std::unexpected(r.error_here("EOF while parsing a value"));
  if (*c == '{') {
    r.bump();
    if (auto e = r.enter(); !e) return e;
    std::bitset<32> seen;
    bool first = true;
    while (true) {
      auto k = r.peek();
      if (!k) return std::unexpected(r.error_here("EOF while parsing an object"));
      if (*k == '}') {
        r.bump();
        break;
      }
      if (!first) {
        if (*k != ',') return std::unexpected(r.error_peek("expected `,` or `}`"));
        r.bump();
        k = r.peek();
        if (!k) return std::unexpected(r.error_here("EOF while parsing a value"));
        if (*k == '}') return std::unexpected(r.error_peek("trailing comma"));
      }
      first = false;
      if (*k != '"') return std::unexpected(r.error_peek("key must be a string"));
      auto key = r.parse_string();
      if (!key) return std::unexpected(key.error());
      size_t idx = n;
      for (size_t i = 0; i < n; ++i) {
        if (names[i] == *key) idx = i;
      }
      if (idx < n && seen.test(idx)) {
        return std::unexpected(r.error_here(fmt::format("duplicate field `{}`", names[idx])));
      }
      auto colon = r.peek();
      if (!colon) return std::unexpected(r.error_here("EOF while parsing an object"));
      if (*colon != ':') return std::unexpected(r.error_peek("expected `:`"));
      r.bump();
      if (idx == n) {
        if (auto e = r.skip_value(); !e) return e;
        continue;
      }
      seen.set(idx);
      if (auto e = read_field(r, rec, idx); !e) return e;
    }
    r.leave();
    for (size_t i = 0; i < n; ++i) {
      if (!seen.test(i) && reqs[i] == Req::Required) {
        return std::unexpected(r.error_here(fmt::format("missing field `{}`", names[i])));
      }
    }
    return {};
  }
  if (*c == '[') {
    r.bump();
    if (auto e = r.enter(); !e) return e;
    ListWalk walk(r);
    for (size_t i = 0; i < n; ++i) {
      auto more = walk.next();
      if (!more) return std::unexpected(more.error());
      if (*more) {
        if (auto e = read_field(r, rec, i); !e) return e;
      } else if (reqs[i] != Req::Default) {
        return std::unexpected(
            r.error_here(fmt::format("invalid length {}, expected {}", i, mp::arity_text(expecting, n))));
      }
    }
    return walk.finish();
  }
  return type_error<R>(r, expecting);
}

JsonResult<void> read_f32(JsonReader& r, float& out) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.error_here("EOF while parsing a value"));
  if (*c != '-' && (*c < '0' || *c > '9')) return type_error<float>(r, "f32");
  auto n = r.parse_number();
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::UInt: out = static_cast<float>(n->u); break;
    case Number::Kind::SInt: out = static_cast<float>(n->i); break;
    case Number::Kind::Float: out = static_cast<float>(n->f); break;
  }
  return {};
}

template <class T>
JsonResult<void> read(JsonReader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    auto c = r.peek();
    if (c && (*c == 't' || *c == 'f')) {
      r.bump();
      if (auto e = r.parse_ident(*c == 't' ? "rue" : "alse"); !e) return e;
      out = *c == 't';
      return {};
    }
    if (!c) return std::unexpected(r.error_here("EOF while parsing a value"));
    return type_error<bool>(r, "a boolean");
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(r, out);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return read_uint(r, out, "u8");
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return read_uint(r, out, "u16");
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return read_uint(r, out, "u32");
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return read_uint(r, out, "u64");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(r, out);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return read_uuid(r, out);
  } else if constexpr (std::is_same_v<T, CfOptions>) {
    return read_cf_options(r);
  } else if constexpr (IsEnum<T>::value) {
    return read_enum(r, out);
  } else if constexpr (IsOptional<T>::value) {
    auto c = r.peek();
    if (c && *c == 'n') {
      r.bump();
      if (auto e = r.parse_ident("ull"); !e) return e;
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto e = read(r, inner); !e) return e;
    out = std::move(inner);
    return {};
  } else if constexpr (IsVector<T>::value) {
    return read_vector(r, out);
  } else if constexpr (IsPair<T>::value) {
    return read_pair(r, out);
  } else if constexpr (std::is_same_v<T, TransitionAction>) {
    using K = TransitionAction::Kind;
    auto c = r.peek();
    if (c && *c == '"') {
      auto s = r.parse_string();
      if (!s) return std::unexpected(s.error());
      auto k = variant_by_name<K>(r, *s);
      if (!k) return std::unexpected(k.error());
      if (*k == K::RouteState) return std::unexpected(r.error_here("invalid type: unit variant, expected struct variant"));
      out = TransitionAction{*k, {}};
      return {};
    }
    std::string state;
    auto k = read_enum_with<K>(r, [&](K kind) -> JsonResult<void> {
      if (kind != K::RouteState) return read_unit(r);
      struct RouteStateBody {
        std::string state;
      };
      // {"state": "..."} or ["..."]
      auto body = r.peek();
      if (body && *body == '[') {
        r.bump();
        if (auto e = r.enter(); !e) return e;
        ListWalk walk(r);
        auto more = walk.next();
        if (!more) return std::unexpected(more.error());
        if (!*more) {
          return std::unexpected(r.error_here("invalid length 0, expected struct variant TransitionAction::RouteState with 1 element"));
        }
        if (auto e = read_string(r, state); !e) return e;
        return walk.finish();
      }
      if (!body || *body != '{') return type_error<void>(r, "struct variant TransitionAction::RouteState");
      r.bump();
      if (auto e = r.enter(); !e) return e;
      bool seen = false, first = true;
      while (true) {
        auto t = r.peek();
        if (!t) return std::unexpected(r.error_here("EOF while parsing an object"));
        if (*t == '}') {
          r.bump();
          break;
        }
        if (!first) {
          if (*t != ',') return std::unexpected(r.error_peek("expected `,` or `}`"));
          r.bump();
          t = r.peek();
          if (t && *t == '}') return std::unexpected(r.error_peek("trailing comma"));
        }
        first = false;
        if (!t || *t != '"') return std::unexpected(r.error_peek("key must be a string"));
        auto key = r.parse_string();
        if (!key) return std::unexpected(key.error());
        if (*key == "state" && seen) return std::unexpected(r.error_here("duplicate field `state`"));
        auto colon = r.peek();
        if (!colon || *colon != ':') return std::unexpected(r.error_peek("expected `:`"));
        r.bump();
        if (*key == "state") {
          seen = true;
          if (auto e = read_string(r, state); !e) return e;
        } else if (auto e = r.skip_value(); !e) {
          return e;
        }
      }
      r.leave();
      if (!seen) return std::unexpected(r.error_here("missing field `state`"));
      return {};
    });
    if (!k) return std::unexpected(k.error());
    out = TransitionAction{*k, std::move(state)};
    return {};
  } else {
    static_assert(IsRecord<T>::value);
    return read_record(r, out);
  }
}

template <class T>
JsonResult<T> read_whole(JsonReader& r) {
  T value{};
  if (auto e = read(r, value); !e) return std::unexpected(e.error());
  if (!r.at_end()) return std::unexpected(r.error_peek("trailing characters"));
  return value;
}

// ------------------------------------------------------------ operations

template <size_t I>
JsonResult<MetadataOp> read_op_payload(JsonReader& r) {
  using T = std::variant_alternative_t<I, MetadataOpVariant>;
  T payload{};
  if constexpr (kNewtype[I]) {
    const auto& f = std::get<0>(JsonRecord<T>::fields);
    if (auto e = read(r, payload.*(f.member)); !e) return std::unexpected(e.error());
  } else {
    if (auto e = read_record(r, payload); !e) return std::unexpected(e.error());
  }
  return MetadataOp(std::move(payload));
}

using PayloadReader = JsonResult<MetadataOp> (*)(JsonReader&);
constexpr auto kPayloadReaders = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<PayloadReader, sizeof...(I)>{&read_op_payload<I>...};
}(std::make_index_sequence<33>{});

std::optional<size_t> op_index(std::string_view name) {
  for (size_t i = 0; i < kMetadataOpNames.size(); ++i) {
    if (kMetadataOpNames[i] == name) return i;
  }
  return std::nullopt;
}

std::string unknown_op(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected {}", name, mp::one_of(kMetadataOpNames));
}

}  // namespace

template <class T>
JsonResult<T> from_json(std::string_view text) {
  JsonReader r(text);
  if constexpr (std::is_same_v<T, LoginRequest> || std::is_same_v<T, CreateUserRequest>) r.redact_strings = true;
  return read_whole<T>(r);
}

template <class T>
std::string to_json(const T& value) {
  std::string out;
  write(out, value);
  return out;
}

#define QV_INSTANTIATE_READ(T) template JsonResult<T> from_json<T>(std::string_view);
#define QV_INSTANTIATE_BOTH(T) QV_INSTANTIATE_READ(T) template std::string to_json<T>(const T&);
QV_INSTANTIATE_BOTH(ShardInfo)
QV_INSTANTIATE_BOTH(NodeInfo)
QV_INSTANTIATE_BOTH(NamespaceOptions)
QV_INSTANTIATE_BOTH(DatabaseOptions)
QV_INSTANTIATE_BOTH(CfOptions)
QV_INSTANTIATE_BOTH(WatchMeta)
QV_INSTANTIATE_BOTH(AgentTeamGrant)
QV_INSTANTIATE_BOTH(BranchMeta)
QV_INSTANTIATE_BOTH(VectorIndexMeta)
QV_INSTANTIATE_BOTH(GraphIndexMeta)
QV_INSTANTIATE_BOTH(ShardStatus)
QV_INSTANTIATE_BOTH(BranchStatus)
QV_INSTANTIATE_BOTH(VectorIndexType)
QV_INSTANTIATE_BOTH(GraphIndexType)
QV_INSTANTIATE_BOTH(DistanceMetric)
QV_INSTANTIATE_READ(CreateCfRequest)
QV_INSTANTIATE_READ(SplitShardRequest)
QV_INSTANTIATE_READ(UpdateReplicasRequest)
QV_INSTANTIATE_READ(TransferLeaderRequest)
QV_INSTANTIATE_READ(LearnerOverlayRequest)
QV_INSTANTIATE_READ(LoginRequest)
QV_INSTANTIATE_READ(CreateUserRequest)
QV_INSTANTIATE_BOTH(RedriveState)
QV_INSTANTIATE_READ(StepEventStatus)
QV_INSTANTIATE_READ(StepEventKind)
QV_INSTANTIATE_READ(CausalLinkKind)
QV_INSTANTIATE_READ(TransitionAction)
#undef QV_INSTANTIATE_BOTH
#undef QV_INSTANTIATE_READ

std::string serialize_op(const MetadataOp& op) {
  std::string out = "{";
  write_escaped(out, op.name());
  out.push_back(':');
  const bool newtype = kNewtype[op.index()];
  std::visit(
      [&](const auto& payload) {
        using T = std::remove_cvref_t<decltype(payload)>;
        if (newtype) {
          write(out, payload.*(std::get<0>(JsonRecord<T>::fields).member));
        } else {
          write_record(out, payload);
        }
      },
      op.value);
  out.push_back('}');
  return out;
}

JsonResult<MetadataOp> deserialize_op(std::string_view text) {
  JsonReader r(text);
  auto c = r.peek();
  if (!c) return std::unexpected(r.error_here("EOF while parsing a value"));
  if (*c == '"') {
    auto s = r.parse_string();
    if (!s) return std::unexpected(s.error());
    auto idx = op_index(*s);
    if (!idx) return std::unexpected(r.error_here(unknown_op(*s)));
    return std::unexpected(JsonError{fmt::format("invalid type: unit variant, expected {}",
                                                 kNewtype[*idx] ? "newtype variant" : "struct variant")});
  }
  if (*c != '{') return std::unexpected(r.error_peek("expected value"));
  r.bump();
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  auto k = r.peek();
  if (!k) return std::unexpected(r.error_here("EOF while parsing a value"));
  if (*k == '}') return std::unexpected(r.error_peek("expected value"));
  if (*k != '"') return type_error<MetadataOp>(r, "variant identifier");
  auto key = r.parse_string();
  if (!key) return std::unexpected(key.error());
  auto idx = op_index(*key);
  if (!idx) return std::unexpected(r.error_here(unknown_op(*key)));
  auto colon = r.peek();
  if (!colon) return std::unexpected(r.error_here("EOF while parsing an object"));
  if (*colon != ':') return std::unexpected(r.error_peek("expected `:`"));
  r.bump();
  auto op = kPayloadReaders[*idx](r);
  if (!op) return op;
  auto close = r.peek();
  if (!close) return std::unexpected(r.error_here("EOF while parsing an object"));
  if (*close != '}') return std::unexpected(r.error_peek("expected value"));
  r.bump();
  r.leave();
  if (!r.at_end()) return std::unexpected(r.error_peek("trailing characters"));
  return op;
}

}  // namespace quorvane::metadata::json
