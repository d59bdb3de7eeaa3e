// EpochCryptoAdapter: seals an Epoch's title, note and category, together
// with a binding block naming its row (id, start, end and, when set,
// visibility, workspace and user), into a v1 payload envelope, and opens it
// again, optionally checking that the binding still matches the row it was
// read from, so a payload copied onto another row is caught. It draws a
// fresh IV for every encryption and never chooses keys. Stateless apart from
// the shared random source; the adapter must outlive the tasks it returns.
#pragma once

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "quillvane_crypto/bytes.h"
#include "quillvane_crypto/epoch_payload_v1.h"
#include "quillvane_crypto/random_source.h"
#include "quillvane_schema/encryption/epoch_payload.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv::schema {

class EpochCryptoAdapter {
 public:
  explicit EpochCryptoAdapter(crypto::RandomSource& random = crypto::SecureRandom::instance());

  // Seals the entity's title, body and category as given (the caller passes
  // the plaintext) with `bindingExtra` under the 32-byte data key.
  Task<EncryptedEpochPayload> encryptPayload(EpochEntity entity, nlohmann::ordered_json bindingExtra,
                                             crypto::SecretKey key) const;
  // The same, synchronously: safe on any thread while the random source is
  // (the secure one is).
  EncryptedEpochPayload seal(const EpochEntity& entity, nlohmann::ordered_json bindingExtra,
                             const crypto::SecretKey& key) const;

  // {"epoch_id", "start", "end"} always (end null while running), then
  // "visibility", "workspace_id" and "user_id" when not null or empty;
  // instants as UTC ISO-8601. Throws crypto::ArgumentError without an id.
  nlohmann::ordered_json buildBindingExtra(const EpochEntity& entity) const;

  // Opens the stored entity's payload; checks the binding when asked.
  // Throws crypto::ArgumentError without a payload, the cipher's errors
  // (crypto::FormatError, crypto::AuthenticationError) unchanged, and
  // EpochPayloadBindingException for a binding of another row.
  Task<EpochPayload> decrypt(EpochEntity entity, crypto::SecretKey key, bool validateBindings) const;
  // The same, synchronously and without copying the entity: safe on any
  // thread, as the adapter holds no state that opening touches.
  EpochPayload open(const EpochEntity& entity, const crypto::SecretKey& key, bool validateBindings) const;

  // Throws crypto::ArgumentError without an id, EpochPayloadBindingException
  // ("Missing binding field: <key>", "Payload binding mismatch for fields:
  // <names>") when the payload belongs to another row.
  void validateBindingExtra(const EpochEntity& entity, const EpochPayload& payload) const;

 private:
  crypto::EpochPayloadV1Cipher cipher_;
  crypto::RandomSource& random_;
};

}  // namespace qv::schema
