// Stands in for a model provider behind the generation router: answers every
// request with scripted deltas (or a scripted failure) and keeps what it was
// sent, as a provider's request log would. A delta may wait on a gate the
// test opens, so a test can act while the answer streams. Header-only: the
// tools and the tests link it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/completer.h"
#include "quillvane/services/ai/ai_note_generation.h"

namespace qv::test {

class ScriptedAiNoteAdapter final : public ai::AiNoteGenerationAdapter {
 public:
  struct Sent {
    ai::AiNoteGenerationRequest request;
    ai::AiNoteGenerationConnection connection;
  };

  // Deltas of the next answers; each element is streamed in order.
  void answerWith(std::vector<std::string> deltas) { deltas_ = std::move(deltas); }
  void failWith(ai::AiNoteGenerationFailureKind kind) { failure_ = kind; }
  // Before delta `index` is handed out, wait for the returned gate.
  Completer<void> holdBefore(std::size_t index) {
    hold_index_ = index;
    hold_ = Completer<void>();
    return *hold_;
  }

  const std::vector<Sent>& sent() const { return state_->sent; }
  int cancelledStreams() const { return state_->cancelled; }
  int startedStreams() const { return state_->started; }

  std::unique_ptr<ai::AiNoteGenerationStream> generate(const ai::AiNoteGenerationRequest& request,
                                                       const ai::AiNoteGenerationConnection& connection) override {
    std::optional<Task<void>> hold;
    if (hold_) hold = hold_->future();
    return std::make_unique<Stream>(state_, Sent{request, connection}, deltas_, failure_, hold_index_,
                                    std::move(hold));
  }

 private:
  struct State {
    std::vector<Sent> sent;
    int started = 0;
    int cancelled = 0;
  };

  class Stream final : public ai::AiNoteGenerationStream {
   public:
    Stream(std::shared_ptr<State> state, Sent sent, std::vector<std::string> deltas,
           std::optional<ai::AiNoteGenerationFailureKind> failure, std::size_t holdIndex,
           std::optional<Task<void>> hold)
        : state_(std::move(state)),
          sent_(std::move(sent)),
          deltas_(std::move(deltas)),
          failure_(failure),
          hold_index_(holdIndex),
          hold_(std::move(hold)) {}

    Task<std::optional<std::string>> next() override {
      if (!started_) {
        // Sent only once listened to, as a provider request would be.
        started_ = true;
        ++state_->started;
        state_->sent.push_back(sent_);
      }
      if (failure_) throw ai::AiNoteGenerationException(*failure_);
      if (hold_ && position_ == hold_index_) {
        Task<void> gate = std::move(*hold_);
        hold_.reset();
        co_await std::move(gate);
      }
      if (position_ >= deltas_.size()) co_return std::nullopt;
      co_return deltas_[position_++];
    }
    Task<void> cancel() override {
      ++state_->cancelled;
      co_return;
    }

   private:
    std::shared_ptr<State> state_;
    Sent sent_;
    std::vector<std::string> deltas_;
    std::optional<ai::AiNoteGenerationFailureKind> failure_;
    std::size_t hold_index_;
    std::optional<Task<void>> hold_;
    std::size_t position_ = 0;
    bool started_ = false;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::string> deltas_;
  std::optional<ai::AiNoteGenerationFailureKind> failure_;
  std::size_t hold_index_ = 0;
  std::optional<Completer<void>> hold_;
};

}  // namespace qv::test
