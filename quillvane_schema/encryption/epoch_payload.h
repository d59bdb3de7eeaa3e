// EpochPayload: the plaintext sealed into an encrypted Epoch: title, note
// (`body`), category and `extra`, the binding block that ties the payload to
// its row (see EpochCryptoAdapter). Also the results of an encryption and
// the error of a binding that does not match the row.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::schema {

struct EpochPayload {
  std::string title = {};
  std::string body = {};
  std::string category = {};
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();

  // Exactly "v" (the integer 1), "title", "body", "category" and "extra".
  nlohmann::ordered_json toJson() const;
  // From decrypted JSON: texts that are absent or null become empty text;
  // an "extra" that is not an object becomes an empty one; "v" is not read.
  // Throws crypto::FormatError for a text member of another type.
  static EpochPayload fromJson(const nlohmann::json& json);
  // The same, its texts moved out of `json`.
  static EpochPayload fromJson(nlohmann::json&& json);

  // The binding block compares as a map: member order does not count.
  friend bool operator==(const EpochPayload& a, const EpochPayload& b) {
    return a.title == b.title && a.body == b.body && a.category == b.category &&
           nlohmann::json(a.extra) == nlohmann::json(b.extra);
  }
};

// What an encryption gives the row: the envelope's JSON text (for
// `encrypted_payload`) and the payload hash (for `payload_hash`).
struct EncryptedEpochPayload {
  std::string encryptedPayload = {};
  std::string payloadHash = {};
};

struct EncryptedEpochWorklogSyncPayload {
  std::string encryptedPayload = {};
  std::string payloadHash = {};
};

// The payload's binding block does not match the row it was found in;
// prints as "EpochPayloadBindingException(<message>)".
class EpochPayloadBindingException : public NamedException {
 public:
  explicit EpochPayloadBindingException(std::string message)
      : NamedException("EpochPayloadBindingException", std::move(message)) {}
};

}  // namespace qv::schema
