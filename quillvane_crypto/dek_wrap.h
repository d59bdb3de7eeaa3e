// Wrapping of data keys: a personal DEK under the user master key, a
// workspace DEK under the workspace's team key, each bound through its AAD to
// wrap id, DEK id, domain and access key. Returns and takes the envelope's
// plain JSON text; records keep it in encoded form (wrap_ciphertext.h).
// Stateless apart from its collaborators; trace lines carry ids and AAD only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillvane_crypto/bytes.h"
#include "quillvane_crypto/key_wrap_v1.h"
#include "quillvane_crypto/random_source.h"

namespace qv::crypto {

struct PersonalDekAadParams {
  std::string wrapId;
  std::string dekId;
  std::string accessKeyId;  // the UMK's key id
  // Only wraps of older versions are user-bound; empty counts as absent.
  std::optional<std::string> userId;

  nlohmann::ordered_json toJson() const;
};

struct WorkspaceDekAadParams {
  std::string wrapId;
  std::string dekId;
  std::string workspaceId;
  std::string accessKeyId;  // the TK's key id

  nlohmann::ordered_json toJson() const;
};

// Receives each trace-level line; the key manager forwards them to the
// application log.
using TraceLog = std::function<void(const std::string&)>;

class DekWrap {
 public:
  // `random` must outlive the DekWrap; an empty `trace` drops the lines.
  DekWrap(RandomSource& random, TraceLog trace);

  // ArgumentError "Invalid DEK length: ..." then "Invalid UMK length: ...".
  std::string wrapPersonalDek(const SecretKey& dek, const PersonalDekAadParams& aad, const SecretKey& umk) const;
  // ArgumentError "Invalid DEK length: ..." then "Invalid TK length: ...".
  std::string wrapWorkspaceDek(const SecretKey& dek, const WorkspaceDekAadParams& aad, const SecretKey& tk) const;

  // Errors of the envelope and the cipher pass unchanged, after a trace line.
  SecretKey unwrapPersonalDek(std::string_view envelopeJson, const PersonalDekAadParams& aad,
                              const SecretKey& umk) const;
  SecretKey unwrapWorkspaceDek(std::string_view envelopeJson, const WorkspaceDekAadParams& aad,
                               const SecretKey& tk) const;

 private:
  struct Domain;

  std::string wrapDek(const Domain& domain, const SecretKey& dek, const std::string& dekId,
                      const std::string& accessKeyId, const nlohmann::ordered_json& aad,
                      const SecretKey& accessKey) const;
  SecretKey unwrapDek(const Domain& domain, std::string_view envelopeJson, const std::string& dekId,
                      const std::string& accessKeyId, const nlohmann::ordered_json& aad,
                      const SecretKey& accessKey) const;
  void trace(const std::string& line) const;

  KeyWrapV1 key_wrap_;
  RandomSource& random_;
  TraceLog trace_;
};

}  // namespace qv::crypto
