// The store shape the recovery journals share: one document under one
// profile-bound key, read without a cache, a write that normalizes the
// offered journal, compares it with the stored one under the journal's own
// transition rule and then stores it, serialized with the other writes, and
// a clear. J provides:
//   static constexpr const char* kMalformedMessage;
//   static J fromJson(const Json& document, const std::string& profileId);
//   Json toJson() const;  const std::string& profileId() const;
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane_crypto/errors.h"

namespace qv::journals {

template <class J>
class RecoveryJournalStore {
 public:
  struct Rules {
    const char* storageKey;
    // Set: a journal of another profile fails with this state error before
    // anything else; unset: it fails the normalization as malformed.
    const char* foreignProfileMessage;
    const char* reboundMessage;
    bool (*allowed)(const J& stored, const J& offered);
  };

  RecoveryJournalStore(std::string profileId, std::shared_ptr<SecureStorage> storage, Rules rules)
      : profileId_(std::move(profileId)), storage_(std::move(storage)), rules_(rules) {
    if (profileId_.empty()) throw crypto::ArgumentError("activeProfileId", "must be non-empty", profileId_);
    if (!storage_) throw crypto::ArgumentError("A recovery journal store needs secure storage.");
  }

  const std::string& activeProfileId() const { return profileId_; }
  Task<std::optional<J>> read() { return readUnlocked(); }

  Task<void> write(J journal) {
    auto body = [this, &journal] { return writeUnlocked(std::move(journal)); };
    co_await writes_->run(std::move(body));
  }

  Task<void> clear() {
    auto body = [this]() -> Task<void> { co_await storage_->remove(rules_.storageKey); };
    co_await writes_->run(std::move(body));
  }

 private:
  Task<std::optional<J>> readUnlocked() {
    const std::optional<std::string> text = co_await storage_->read(rules_.storageKey);
    if (!text) co_return std::nullopt;
    co_return J::fromJson(access::decodeObject(*text, J::kMalformedMessage), profileId_);
  }

  Task<void> writeUnlocked(J journal) {
    if (rules_.foreignProfileMessage && journal.profileId() != profileId_) {
      throw crypto::StateError(rules_.foreignProfileMessage);
    }
    const J normalized = J::fromJson(journal.toJson(), profileId_);
    const std::optional<J> stored = co_await readUnlocked();
    if (stored && !rules_.allowed(*stored, normalized)) throw crypto::StateError(rules_.reboundMessage);
    co_await storage_->write(rules_.storageKey, normalized.toJson().dump());
  }

  std::string profileId_;
  std::shared_ptr<SecureStorage> storage_;
  Rules rules_;
  std::shared_ptr<SerialGate> writes_ = std::make_shared<SerialGate>();
};

}  // namespace qv::journals
