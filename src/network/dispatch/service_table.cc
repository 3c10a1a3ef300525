#include "network/dispatch/service_table.h"

#include <fmt/format.h>

#include "proto/quorvane.pb.h"

namespace quorvane::network::dispatch {

grpc::MessageLimits limits_of(LimitsKind kind) {
  return kind == LimitsKind::Cluster ? grpc::cluster_message_limits() : grpc::default_message_limits();
}

std::optional<InternalTokenCheck> make_token_check(const std::optional<grpc::InternalTokenKeys>& keys,
                                                   InternalTokenVerifier verify,
                                                   std::span<const std::string_view> exempt) {
  if (!keys) return std::nullopt;
  return InternalTokenCheck{*keys, std::move(verify), exempt};
}

const google::protobuf::ServiceDescriptor* service_descriptor(std::string_view full_name) {
  // The service definitions have no messages of their own, so nothing else
  // references their file; this keeps its registration in the link.
  static const void* volatile keep_linked = &descriptor_table_proto_2fquorvane_2eproto;
  (void)keep_linked;
  return google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(full_name));
}

std::string_view method_of_path(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

::grpc::Status not_implemented(std::string_view operation) {
  // "delete_" stands for the operation "delete".
  if (operation.ends_with('_')) operation.remove_suffix(1);
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, fmt::format("{} is not implemented", operation));
}

::grpc::Status token_required(std::string_view method) {
  return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED,
                        fmt::format("{}: valid x-quorvane-internal-token required", method));
}

grpc::Interceptor make_interceptor(std::span<const Refusal> refusals, std::optional<InternalTokenCheck> token_check) {
  std::vector<Refusal> early;
  for (const auto& refusal : refusals) {
    if (refusal.point == RefusalPoint::BeforeBody) early.push_back(refusal);
  }
  if (early.empty() && !token_check) return nullptr;
  return [early = std::move(early), check = std::move(token_check)](CallContext& call)
             -> asio::awaitable<CallResult<void>> {
    std::string_view method = method_of_path(call.method());
    if (check) {
      bool exempt = false;
      for (std::string_view name : check->exempt) exempt = exempt || name == method;
      if (!exempt) {
        auto token = call.metadata_value(grpc::kInternalTokenHeader);
        // Without a verifier nothing can be admitted.
        if (!token || !check->verify || !check->verify(check->keys, *token)) {
          co_return std::unexpected(token_required(method));
        }
      }
    }
    for (const auto& refusal : early) {
      if (refusal.method == method) {
        co_return std::unexpected(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, std::string(refusal.text)));
      }
    }
    co_return CallResult<void>();
  };
}

}  // namespace quorvane::network::dispatch
