// What is sent to a language model for a note, where it goes, how an attempt
// is cancelled and how it fails. Requests, images and connections print
// themselves without prompt, pictures, key or endpoint, and a failure carries
// nothing but its kind, so none of these can reach a log line.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "base/async/task.h"
#include "quillvane/services/ai/ai_note_provider.h"

namespace qv::ai {

class AiNoteGenerationImage {
 public:
  AiNoteGenerationImage(std::string bytes, std::string mimeType)
      : bytes_(std::move(bytes)), mime_type_(std::move(mimeType)) {}

  const std::string& bytes() const { return bytes_; }
  const std::string& mimeType() const { return mime_type_; }
  std::string toString() const;
  friend bool operator==(const AiNoteGenerationImage&, const AiNoteGenerationImage&) = default;

 private:
  std::string bytes_;
  std::string mime_type_;
};

class AiNoteGenerationRequest {
 public:
  AiNoteGenerationRequest(std::string baseInstructions, std::string text, std::vector<AiNoteGenerationImage> images)
      : base_instructions_(std::move(baseInstructions)),
        text_(std::move(text)),
        images_(std::make_shared<const std::vector<AiNoteGenerationImage>>(std::move(images))) {}

  // Empty: no system instructions are sent.
  const std::string& baseInstructions() const { return base_instructions_; }
  const std::string& text() const { return text_; }
  const std::vector<AiNoteGenerationImage>& images() const { return *images_; }
  std::string toString() const { return "AiNoteGenerationRequest(text omitted)"; }

 private:
  std::string base_instructions_;
  std::string text_;
  std::shared_ptr<const std::vector<AiNoteGenerationImage>> images_;
};

struct AiNoteGenerationConnection {
  AiNoteProvider provider = AiNoteProvider::openAi;
  // As chosen; the adapters trim it.
  std::string model;
  std::optional<std::string> apiKey;
  std::optional<std::string> endpoint;
  std::string profileId;

  std::string toString() const;
  friend bool operator==(const AiNoteGenerationConnection&, const AiNoteGenerationConnection&) = default;
};

// The end of an attempt that nobody waits for any more; never shown.
class AiNoteGenerationCancelledException : public std::runtime_error {
 public:
  AiNoteGenerationCancelledException() : std::runtime_error("Note generation was cancelled.") {}
};

// One-shot and shared: copies are the same handle. Loop thread only.
class AiNoteGenerationCancellation {
 public:
  bool isCancelled() const { return state_->cancelled; }
  // Completes at the first cancel().
  Task<void> whenCancelled() const { return state_->completer.future(); }
  void cancel() {
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->completer.complete();
  }

 private:
  struct State {
    bool cancelled = false;
    Completer<void> completer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

enum class AiNoteGenerationFailureKind {
  invalidConfiguration,
  invalidBaseUrl,
  runtimeUnavailable,
  runtimeUnsupported,
  secureStorageUnavailable,
  signInRequired,
  authentication,
  quota,
  network,
  unavailable,
  provider,
};

// The fixed user-facing sentence of a kind.
const char* aiNoteGenerationFailureMessage(AiNoteGenerationFailureKind kind);
// The kind's name as declared ("invalidConfiguration"), for tools and traces.
const char* aiNoteGenerationFailureKindName(AiNoteGenerationFailureKind kind);

class AiNoteGenerationException : public std::runtime_error {
 public:
  explicit AiNoteGenerationException(AiNoteGenerationFailureKind kind)
      : std::runtime_error(aiNoteGenerationFailureMessage(kind)), kind_(kind) {}
  AiNoteGenerationFailureKind kind() const { return kind_; }

 private:
  AiNoteGenerationFailureKind kind_;
};

// The deltas of one answer, pulled one at a time. Nothing is sent before the
// first next(); a failure is an AiNoteGenerationException from next(), after
// which the stream has ended. cancel() stops the underlying work; it may be
// called at any time, more than once.
class AiNoteGenerationStream {
 public:
  virtual ~AiNoteGenerationStream() = default;
  // A non-empty piece of the note, or none at the end.
  virtual Task<std::optional<std::string>> next() = 0;
  virtual Task<void> cancel() = 0;
};

// A back end. generate only reads the request and the connection.
class AiNoteGenerationAdapter {
 public:
  virtual ~AiNoteGenerationAdapter() = default;
  virtual std::unique_ptr<AiNoteGenerationStream> generate(const AiNoteGenerationRequest& request,
                                                           const AiNoteGenerationConnection& connection) = 0;
};

// Forwards to the adapter of the connection's provider; holds no per-request
// state.
class AiNoteGenerationAdapterRouter final : public AiNoteGenerationAdapter {
 public:
  using AdapterMap = std::vector<std::pair<AiNoteProvider, std::shared_ptr<AiNoteGenerationAdapter>>>;
  explicit AiNoteGenerationAdapterRouter(AdapterMap adapters) : adapters_(std::move(adapters)) {}

  // Throws AiNoteGenerationException (invalidConfiguration) at once when no
  // adapter serves the provider.
  std::unique_ptr<AiNoteGenerationStream> generate(const AiNoteGenerationRequest& request,
                                                   const AiNoteGenerationConnection& connection) override;

 private:
  AdapterMap adapters_;
};

inline constexpr std::size_t kAiNoteMaxRequestImages = 12;
inline constexpr std::size_t kAiNoteMaxRequestImageBytes = 10'485'760;
inline constexpr std::size_t kAiNoteMaxRequestImageTotalBytes = 20'971'520;

// Throws AiNoteGenerationException (invalidConfiguration) at the first image
// an adapter must not send.
void validateAiNoteGenerationImages(const std::vector<AiNoteGenerationImage>& images);

namespace detail {

template <class T>
Task<T> failWhenCancelled(Task<void> cancelled) {
  co_await std::move(cancelled);
  throw AiNoteGenerationCancelledException();
}

}  // namespace detail

// `work`'s outcome, unless the cancellation comes first (or came already):
// then AiNoteGenerationCancelledException, and `work` is dropped at its wait.
template <class T>
Task<T> unlessCancelled(Task<T> work, AiNoteGenerationCancellation cancellation) {
  if (cancellation.isCancelled()) throw AiNoteGenerationCancelledException();
  std::vector<Task<T>> racers;
  racers.push_back(std::move(work));
  racers.push_back(detail::failWhenCancelled<T>(cancellation.whenCancelled()));
  if constexpr (std::is_void_v<T>) {
    co_await whenAny(std::move(racers));
  } else {
    AnyResult<T> first = co_await whenAny(std::move(racers));
    co_return std::move(first.value);
  }
}

}  // namespace qv::ai
