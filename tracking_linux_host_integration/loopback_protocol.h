// The fixed values of the host-integration loopback protocol, shared by the
// client and by the test service (testing/fakes/host_integration/), so both
// sides are compiled from one copy: framing limits, versions and the two
// proof labels. Changing a label breaks every installed service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::tracking {

inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
inline constexpr int kDefaultLoopbackPort = 47651;
inline constexpr std::chrono::seconds kDefaultLoopbackConnectTimeout{3};
inline constexpr std::chrono::seconds kDefaultLoopbackRequestTimeout{6};

// "wireVersion" of "challenge" and "authenticate".
inline constexpr int kLoopbackWireVersion = 1;
// "protocolVersion" a compatible service announces in its hello.
inline constexpr std::int64_t kCaptureAgentProtocolVersion = 4;

// A frame: JSON length N and payload length M (both unsigned 32-bit big
// endian), then N bytes of UTF-8 JSON and M payload bytes.
inline constexpr std::size_t kLoopbackFrameHeaderBytes = 8;
inline constexpr std::size_t kMaxLoopbackJsonBytes = 65536;
inline constexpr std::size_t kMaxLoopbackPayloadBytes = 2 * 1024 * 1024;
// Two maximal frames.
inline constexpr std::size_t kMaxLoopbackInputBytes =
    2 * (kLoopbackFrameHeaderBytes + kMaxLoopbackJsonBytes + kMaxLoopbackPayloadBytes);

inline constexpr std::size_t kLoopbackSecretBytes = 32;
inline constexpr std::size_t kLoopbackNonceBytes = 32;
inline constexpr std::size_t kMaxLoopbackRequestIdLength = 256;
inline constexpr std::size_t kMaxPendingLoopbackRequests = 8;

// Proof P(label): lower-case hex of HMAC-SHA-256 keyed with the secret over
// label, NUL, server nonce text, NUL, client nonce text. The client proves
// itself with the client label, the service with the server label.
inline constexpr std::string_view kLoopbackClientProofLabel = "quillvane-hi-client-proof-v1";
inline constexpr std::string_view kLoopbackServerProofLabel = "quillvane-hi-server-proof-v1";
static_assert(kLoopbackClientProofLabel.size() == 28 && kLoopbackServerProofLabel.size() == 28);

}  // namespace qv::tracking
