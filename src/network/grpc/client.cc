#include "network/grpc/client.h"

#include <algorithm>
#include <climits>

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "network/grpc/core_log.h"

namespace quorvane::network::grpc {

GrpcClient::GrpcClient(const std::string& target, ClientLimits limits)
    : GrpcClient(target, ClientOptions{limits, std::nullopt, 1, false}) {}

GrpcClient::GrpcClient(const std::string& target, const ClientOptions& options)
    : client_limits(options.limits), request_timeout(options.timeout) {
  route_grpc_core_logs();
  auto credentials = options.tls ? ::grpc::SslCredentials(::grpc::SslCredentialsOptions())
                                 : ::grpc::InsecureChannelCredentials();
  const size_t count = std::max<size_t>(options.connections, 1);
  for (size_t key = 0; key < count; ++key) {
    ::grpc::ChannelArguments args;
    // One byte above our own limit, so that our check answers with its text.
    args.SetMaxReceiveMessageSize(
        static_cast<int>(std::min<uint64_t>(options.limits.decode_limit, INT_MAX - 1) + 1));
    args.SetMaxSendMessageSize(INT_MAX);
    args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
    // Each channel keeps a connection of its own instead of sharing one
    // through gRPC's global subchannel pool.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("quorvane.connection_key", static_cast<int>(key));
    channels.push_back(::grpc::CreateCustomChannel(target, credentials, args));
    stubs.push_back(std::make_unique<::grpc::GenericStub>(channels.back()));
  }
}

std::shared_ptr<::grpc::Channel> GrpcClient::pick_channel() {
  return channels[next.fetch_add(1, std::memory_order_relaxed) % channels.size()];
}

::grpc::GenericStub& GrpcClient::next_stub() {
  return *stubs[next.fetch_add(1, std::memory_order_relaxed) % stubs.size()];
}

void GrpcClient::apply_timeout(::grpc::ClientContext& context) const {
  if (request_timeout && context.deadline() == std::chrono::system_clock::time_point::max()) {
    context.set_deadline(std::chrono::system_clock::now() + *request_timeout);
  }
}

asio::awaitable<CallResult<::grpc::ByteBuffer>> GrpcClient::unary_raw(const std::string& path,
                                                                     ::grpc::ByteBuffer request,
                                                                     ::grpc::ClientContext& context) {
  ::grpc::ByteBuffer response;
  apply_timeout(context);
  ::grpc::GenericStub& stub = next_stub();
  ::grpc::Status status = co_await await_callback<::grpc::Status>([&](std::function<void(::grpc::Status)> done) {
    stub.UnaryCall(&context, path, ::grpc::StubOptions(), &request, &response, std::move(done));
  });
  if (!status.ok()) co_return std::unexpected(status);
  if (auto refusal = check_decoded_length(response.Length(), client_limits.decode_limit)) {
    co_return std::unexpected(*refusal);
  }
  co_return response;
}

std::shared_ptr<StreamCall> GrpcClient::open_stream(const std::string& path,
                                                    std::unique_ptr<::grpc::ClientContext> context) {
  if (!context) context = std::make_unique<::grpc::ClientContext>();
  return StreamCall::start(next_stub(), path, std::move(context));
}

}  // namespace quorvane::network::grpc
