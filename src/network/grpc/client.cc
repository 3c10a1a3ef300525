#include "network/grpc/client.h"

#include <algorithm>
#include <climits>

#include <grpc/compression.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "network/grpc/core_log.h"

namespace quorvane::network::grpc {

GrpcClient::GrpcClient(const std::string& target, ClientLimits limits) : client_limits(limits) {
  route_grpc_core_logs();
  ::grpc::ChannelArguments args;
  // One byte above our own limit, so that our check answers with its text.
  args.SetMaxReceiveMessageSize(static_cast<int>(std::min<uint64_t>(limits.decode_limit, INT_MAX - 1) + 1));
  args.SetMaxSendMessageSize(INT_MAX);
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  channel = ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
  stub = std::make_unique<::grpc::GenericStub>(channel);
}

asio::awaitable<CallResult<::grpc::ByteBuffer>> GrpcClient::unary_raw(const std::string& path,
                                                                     ::grpc::ByteBuffer request,
                                                                     ::grpc::ClientContext& context) {
  ::grpc::ByteBuffer response;
  ::grpc::Status status = co_await await_callback<::grpc::Status>([&](std::function<void(::grpc::Status)> done) {
    stub->UnaryCall(&context, path, ::grpc::StubOptions(), &request, &response, std::move(done));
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
  return StreamCall::start(*stub, path, std::move(context));
}

}  // namespace quorvane::network::grpc
