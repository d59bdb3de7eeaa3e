// EpochPrivacyService: the one place where an Epoch's title, note and
// category are sealed into a payload envelope under a data key, with the
// Epoch's identity and times bound into it, and opened again. Stateless
// apart from its key resolver; nothing is stored here.
//
// Promises: encrypt never takes an Epoch that still carries a payload; the
// sealed Epoch carries whole-second times, no texts and no project keys;
// with bindings validated, a payload that names another row is refused
// with schema::EpochPayloadBindingException.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "quillvane_crypto/bytes.h"
#include "quillvane_crypto/epoch_payload_v1.h"
#include "quillvane_crypto/random_source.h"
#include "quillvane_schema/encryption/epoch_crypto_adapter.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv::keys {
class EpochKeyManager;
}

namespace qv::epochs {

using schema::EpochEntity;

// The data key of an Epoch, or none when it is not available.
using EpochKeyResolver = std::function<Task<std::optional<crypto::SecretKey>>(EpochEntity)>;

// How much of a payload's binding block must agree with the row.
enum class BindingCheck {
  none,
  // Only the payload's own epoch id, which must be present and the row's:
  // a row whose times moved still opens, a payload from another row not.
  ownEpochId,
  all,
};

// Opens sealed Epochs with keys the caller already resolved. A value with
// no collaborators, so a batch of payloads can be opened off the loop.
class EpochPayloadOpener {
 public:
  explicit EpochPayloadOpener(BindingCheck bindingCheck) : bindingCheck_(bindingCheck) {}

  // Takes the payload's title, note and category into `epoch` and drops its
  // project keys; throws as EpochPrivacyService::decryptWithResolvedKey and
  // then leaves `epoch` as it was.
  void open(EpochEntity& epoch, const crypto::SecretKey& key) const;

 private:
  struct Texts {
    std::string title;
    std::string body;
    std::string category;
  };
  // Older payloads named their texts differently; read only when the
  // opened payload has none of the three.
  std::optional<Texts> legacyPayloadFallback(const EpochEntity& epoch, const crypto::SecretKey& key) const;
  void checkOwnEpochId(const EpochEntity& epoch, const schema::EpochPayload& payload) const;

  BindingCheck bindingCheck_;
  schema::EpochCryptoAdapter adapter_;
  crypto::QuillvaneCryptoV1 crypto_;
};

// Seals plaintext Epochs under keys the caller already resolved. A value
// with no collaborators but a thread-safe random source (the secure one
// unless a test injects another), so a batch can be sealed off the loop.
class EpochPayloadSealer {
 public:
  explicit EpochPayloadSealer(crypto::RandomSource& random = crypto::SecureRandom::instance()) : adapter_(random) {}

  // As EpochPrivacyService::encrypt, synchronously.
  EpochEntity seal(std::string dekId, const EpochEntity& epoch, const crypto::SecretKey& key,
                   bool forceBindings = false) const;

 private:
  schema::EpochCryptoAdapter adapter_;
};

class EpochPrivacyService {
 public:
  // `random` gives the payloads' IVs.
  EpochPrivacyService(bool validateBindings, EpochKeyResolver resolveKey,
                      crypto::RandomSource& random = crypto::SecureRandom::instance());
  EpochPrivacyService(BindingCheck bindingCheck, EpochKeyResolver resolveKey,
                      crypto::RandomSource& random = crypto::SecureRandom::instance());

  // The session's shared instance: bindings validated, keys from the key
  // manager's resolveDekForEpoch (a key only for status ok).
  static std::shared_ptr<EpochPrivacyService> overKeyManager(
      std::shared_ptr<keys::EpochKeyManager> keyManager,
      crypto::RandomSource& random = crypto::SecureRandom::instance());

  // Throws crypto::StateError for an Epoch that still carries a payload,
  // crypto::ArgumentError without id when forceBindings is set (without id
  // and without it, the bindings are empty).
  Task<EpochEntity> encrypt(std::string dekId, EpochEntity epoch, crypto::SecretKey key,
                            bool forceBindings = false) const;
  // The Epoch itself when it is not encrypted or has no payload; otherwise
  // opened with the resolved key (crypto::StateError when there is none).
  Task<EpochEntity> decryptOrThrow(EpochEntity epoch) const;
  // Opens with a key the caller resolved itself.
  Task<EpochEntity> decryptWithResolvedKey(EpochEntity epoch, crypto::SecretKey key) const;
  // What decryptWithResolvedKey opens through, to open many off the loop.
  const EpochPayloadOpener& opener() const { return opener_; }
  // What encrypt seals through, to seal many off the loop.
  const EpochPayloadSealer& sealer() const { return sealer_; }

  // Start and end cut to whole seconds; project keys not carried over.
  static EpochEntity normalizeEpochTimestamps(const EpochEntity& epoch);
  // The text form of the first of `keys` whose value is present and not
  // empty; the empty text when none is.
  static std::string firstNonEmpty(const nlohmann::json& map, std::initializer_list<const char*> keys);

 private:
  EpochKeyResolver resolveKey_;
  EpochPayloadOpener opener_;
  EpochPayloadSealer sealer_;
};

}  // namespace qv::epochs
