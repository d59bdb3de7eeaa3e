// The store of a journal whose phases advance one request at a time (the
// authority reconstruction and the DEK activation journals): one document
// under the journal's profile-bound key. Every read validates the stored
// document; a write normalizes the offered journal, lets the journal judge
// it against the stored one, and stores it; writes are serialized, so the
// read, the comparison and the store of one write are one step. A bad
// stored document is never repaired or deleted.
//
// J provides kStorageKey, kStoredMalformedMessage (a stored value that is no
// object), kReboundMessage, profileId(), toJson(), and
//   static J fromJson(const Json&, const std::string& expectedProfileId);
//   static void checkOwner(const J& offered, const std::string& profileId);
//   static bool mayFollow(const J& stored, const J& offered);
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
class PhasedJournalStore {
 public:
  using Journal = J;

  static constexpr const char* kStorageKey = J::kStorageKey;

  PhasedJournalStore(std::string profileId, std::shared_ptr<SecureStorage> storage)
      : profileId_(std::move(profileId)), storage_(std::move(storage)) {
    if (profileId_.empty()) throw crypto::ArgumentError("profileId", "must be non-empty", profileId_);
    if (!storage_) throw crypto::ArgumentError("A journal store needs secure storage.");
  }

  const std::string& profileId() const { return profileId_; }

  Task<std::optional<J>> read() { co_return co_await readUnlocked(); }

  Task<void> write(J journal) {
    SerialGate::Guard guard = co_await writes_->acquire();
    J::checkOwner(journal, profileId_);
    const J normalized = J::fromJson(journal.toJson(), profileId_);
    const std::optional<J> stored = co_await readUnlocked();
    if (stored && !J::mayFollow(*stored, normalized)) throw crypto::StateError(J::kReboundMessage);
    co_await storage_->write(kStorageKey, normalized.toJson().dump());
  }

  Task<void> clear() {
    SerialGate::Guard guard = co_await writes_->acquire();
    co_await storage_->remove(kStorageKey);
  }

 private:
  Task<std::optional<J>> readUnlocked() {
    const std::optional<std::string> text = co_await storage_->read(kStorageKey);
    if (!text) co_return std::nullopt;
    co_return J::fromJson(access::decodeObject(*text, J::kStoredMalformedMessage), profileId_);
  }

  std::string profileId_;
  std::shared_ptr<SecureStorage> storage_;
  std::shared_ptr<SerialGate> writes_ = std::make_shared<SerialGate>();
};

}  // namespace qv::journals
