// Errors the key manager raises itself, beside the crypto library's kinds
// (StateError, ArgumentError, FormatError) that it also passes on.
#pragma once

#include <stdexcept>
#include <string>

#include "quillvane_crypto/errors.h"

namespace qv::keys {

// A stored key document is not a JSON object. It is left exactly as stored:
// replacing it would lose every wrap it holds.
class UnreadableKeyDocumentError : public crypto::StateError {
 public:
  explicit UnreadableKeyDocumentError(const std::string& storageKey)
      : crypto::StateError("The stored key document \"" + storageKey +
                           "\" cannot be read. It was left unchanged; no keys were written."),
        storage_key_(storageKey) {}

  const std::string& storageKey() const { return storage_key_; }

 private:
  std::string storage_key_;
};

// A kek block names a type this version cannot derive.
class UnsupportedKekTypeError : public std::logic_error {
 public:
  explicit UnsupportedKekTypeError(const std::string& type) : std::logic_error("Unsupported wrap kek type: " + type) {}
};

// The account owning a personal data key's content-key row is not this one,
// or the row is not personal; personal resolution turns it into a StateError.
class PersonalDekMetadataConflict : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qv::keys
