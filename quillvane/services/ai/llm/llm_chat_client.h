// Our own client for the chat APIs that write notes, over the two protocols
// the supported providers speak. One streamed completion per call; the text
// comes back as server-sent events read as they arrive.
//
// Wire forms (what the loopback stand-ins follow):
//  OpenAI protocol: POST {base}/chat/completions, "Authorization: Bearer KEY"
//  when a key is given (none otherwise), JSON body
//    {"model": M, "stream": true, "messages": [
//      {"role": "system", "content": SYSTEM},            (only when not empty)
//      {"role": "user", "content": [{"type": "text", "text": TEXT},
//        {"type": "image_url", "image_url": {"url": "data:MIME;base64,..."}}...]}]}
//  answered by "data: {json}" lines whose choices[0].delta.content is the next
//  piece (possibly empty or absent), ended by "data: [DONE]" or the end of the
//  body. A failure is a non-2xx status with {"error": {"code": C, ...}}.
//  Anthropic protocol: POST {base}/v1/messages with "x-api-key: KEY" and
//  "anthropic-version: 2023-06-01", JSON body
//    {"model": M, "max_tokens": N, "stream": true, "system": SYSTEM (only when
//     not empty), "messages": [{"role": "user", "content": [
//       {"type": "image", "source": {"type": "base64", "media_type": MIME, "data": ...}}...,
//       {"type": "text", "text": TEXT}]}]}
//  answered by "event:"/"data:" pairs; content_block_delta with a text_delta
//  carries the next piece, message_stop ends, an "error" event fails.
//
// Keys go only in headers. No line or error body is held past 1 MiB, and
// errors carry the status and the provider's error code, never its text.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/http/cancellation.h"
#include "base/http/http_client.h"

namespace qv::ai::llm {

enum class LlmProtocol { openAi, anthropic };

inline constexpr char kAnthropicApiVersion[] = "2023-06-01";
// The Anthropic protocol requires a token limit; a note is far shorter.
inline constexpr int kAnthropicDefaultMaxTokens = 4096;
// The longest event line or error body taken in.
inline constexpr std::size_t kLlmMaxLineBytes = std::size_t{1} << 20;

struct LlmProvider {
  LlmProtocol protocol = LlmProtocol::openAi;
  // OpenAI: the API root ("https://host/v1"); Anthropic: the host root.
  std::string baseUrl;
  // Sent as given; absent sends no credential header.
  std::optional<std::string> apiKey;
  std::string name;
  std::string displayName;
};

struct LlmAttachment {
  std::string bytes;
  std::string mimeType;
  std::string name;
};

struct LlmChatRequest {
  std::string model;
  // Empty: no system message.
  std::string system;
  std::string text;
  std::vector<LlmAttachment> attachments;
};

// The provider answered with a failure status. `code` is the OpenAI
// protocol's error code when the body named one. The message holds neither.
class LlmApiError : public std::runtime_error {
 public:
  LlmApiError(LlmProtocol protocol, int status, std::optional<std::string> code)
      : std::runtime_error("The provider answered with status " + std::to_string(status) + "."),
        protocol_(protocol),
        status_(status),
        code_(std::move(code)) {}
  LlmProtocol protocol() const { return protocol_; }
  int status() const { return status_; }
  const std::optional<std::string>& code() const { return code_; }

 private:
  LlmProtocol protocol_;
  int status_;
  std::optional<std::string> code_;
};

// The answer broke the wire form: an event or error body past its bound, an
// event that is not JSON, an error event inside the stream.
class LlmStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pieces of one answer, in order. Dropping it aborts the exchange.
class LlmChatStream {
 public:
  virtual ~LlmChatStream() = default;
  // The next piece (may be empty), none at the end. Throws LlmApiError,
  // LlmStreamError or what HttpClient throws.
  virtual Task<std::optional<std::string>> next() = 0;
  // Aborts the exchange; idempotent.
  virtual void cancel() = 0;
};

// Builds the request of `chat` for `provider` (exposed for the wire tests).
HttpRequest buildLlmChatRequest(const LlmProvider& provider, const LlmChatRequest& chat);

// Sends `chat` and returns once the answer's head has come. A failure status
// throws LlmApiError after reading at most kLlmMaxLineBytes of its body.
Task<std::unique_ptr<LlmChatStream>> openLlmChatStream(HttpClient& http, LlmProvider provider, LlmChatRequest chat,
                                                       CancellationToken cancellation = {});

}  // namespace qv::ai::llm
