// The derivation labels of the key hierarchy: HKDF info texts and Argon2id
// salt prefixes. Changing a byte here makes every existing wrap unreadable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::crypto {

struct InfoStrings {
  // "quillvane:keywrap:v1:umk", with ":" and the user id appended only for a
  // non-empty user id (older user-bound wraps).
  static std::string umkRecoveryKek(std::optional<std::string_view> userId = std::nullopt);
  // "quillvane:recovery-password:v1:umk", user id as above.
  static std::string umkRecoveryPasswordKek(std::optional<std::string_view> userId = std::nullopt);
  // "quillvane:keywrap:v1:<scope>:<workspace id or empty>" for scopes other
  // than the UMK's.
  static std::string scopedRecoveryKek(std::string_view scope, std::optional<std::string_view> workspaceId);
  // "quillvane:recovery-password:v1:<scope>:<workspace id or empty>".
  static std::string scopedRecoveryPasswordKek(std::string_view scope, std::optional<std::string_view> workspaceId);
  // "quillvane:tk-kek:umk-keypair:v1:<workspace>:<member>:<tk key id>:<wrap
  // id>:<recipient umk key id>".
  static std::string tkUmkKeypairKek(std::string_view tkKeyId, std::string_view recipientUmkKeyId,
                                     std::string_view memberUserId, std::string_view workspaceId,
                                     std::string_view wrapId);
};

}  // namespace qv::crypto
