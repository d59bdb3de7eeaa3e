// Key material of a Personal set-up as the server would hold it (the UMK's
// Access Code wrap, a personal data-key wrap under the UMK, the UMK key
// pair), and a secure storage that fails a chosen write, for tests of what a
// later run finds after a failure part-way.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/task.h"
#include "base/ids/uuid.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane_crypto/dek_wrap.h"
#include "quillvane_crypto/wrap_ciphertext.h"

namespace qv::keys::test {

class InjectedWriteFailure : public std::runtime_error {
 public:
  InjectedWriteFailure() : std::runtime_error("injected secure-storage write failure") {}
};

// Counts writes and removals; the one numbered `failAt` (from 1, counted
// since the last arm) throws without storing anything.
class FailingWritesStorage final : public SecureStorage {
 public:
  explicit FailingWritesStorage(std::shared_ptr<SecureStorage> inner) : inner_(std::move(inner)) {}

  void arm(std::optional<std::size_t> failAt) {
    fail_at_ = failAt;
    writes_ = 0;
  }
  std::size_t writes() const { return writes_; }

  Task<std::optional<std::string>> read(std::string key) override { return inner_->read(std::move(key)); }
  Task<void> write(std::string key, std::string value) override {
    if (++writes_ == fail_at_) throw InjectedWriteFailure();
    return inner_->write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override {
    if (++writes_ == fail_at_) throw InjectedWriteFailure();
    return inner_->remove(std::move(key));
  }
  Task<std::map<std::string, std::string>> readAll() override { return inner_->readAll(); }

 private:
  std::shared_ptr<SecureStorage> inner_;
  std::optional<std::size_t> fail_at_;
  std::size_t writes_ = 0;
};

// A personal data-key wrap of `dek` under `umk`, as the server lists it.
inline crypto::DekWrapRecord personalDekWrapUnder(const crypto::SecretKey& dek, const std::string& dekId,
                                                  const crypto::SecretKey& umk, const std::string& umkKeyId,
                                                  const std::string& userId,
                                                  const std::string& wrapId = generateUuidV4()) {
  const crypto::PersonalDekAadParams aad{.wrapId = wrapId, .dekId = dekId, .accessKeyId = umkKeyId, .userId = {}};
  crypto::DekWrapRecord record;
  record.storedWrapId = wrapId;
  record.dekId = dekId;
  record.accessKeyId = umkKeyId;
  record.domain = "personal";
  record.ciphertext = crypto::encodeWrapCiphertext(
      crypto::DekWrap(crypto::SecureRandom::instance(), {}).wrapPersonalDek(dek, aad, umk));
  record.userId = userId;
  record.metadata = nlohmann::ordered_json{{"wrap_id", wrapId}};
  return record;
}

struct StagedSetup {
  crypto::KeyWrapRecord umkWrap;
  crypto::DekWrapRecord dekWrap;
  nlohmann::ordered_json keypair;
};

// Made by `maker`, which must know the account user id; nothing is stored.
inline Task<StagedSetup> stageSetup(EpochKeyManager& maker, crypto::SecretKey umk, std::string umkKeyId,
                                    crypto::SecretKey dek, std::string dekId, crypto::SecretKey accessCode,
                                    std::string userId) {
  StagedSetup staged;
  staged.umkWrap = co_await maker.createRecoveryWrapForUmk(umk, umkKeyId, accessCode);
  staged.dekWrap = personalDekWrapUnder(dek, dekId, umk, umkKeyId, userId);
  std::optional<nlohmann::ordered_json> keypair = co_await maker.generateAndWrapUmkKeypair(umk, umkKeyId);
  if (!keypair) throw std::logic_error("the maker knows no account user id");
  staged.keypair = std::move(*keypair);
  co_return staged;
}

}  // namespace qv::keys::test
