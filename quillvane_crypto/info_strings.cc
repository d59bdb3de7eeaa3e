#include "quillvane_crypto/info_strings.h"

namespace qv::crypto {
namespace {

std::string withOptionalUser(std::string base, std::optional<std::string_view> userId) {
  if (userId && !userId->empty()) {
    base += ':';
    base += *userId;
  }
  return base;
}

std::string joined(std::string_view prefix, std::string_view scope, std::optional<std::string_view> workspaceId) {
  std::string out(prefix);
  out += scope;
  out += ':';
  if (workspaceId) out += *workspaceId;
  return out;
}

}  // namespace

std::string InfoStrings::umkRecoveryKek(std::optional<std::string_view> userId) {
  return withOptionalUser("quillvane:keywrap:v1:umk", userId);
}

std::string InfoStrings::umkRecoveryPasswordKek(std::optional<std::string_view> userId) {
  return withOptionalUser("quillvane:recovery-password:v1:umk", userId);
}

std::string InfoStrings::scopedRecoveryKek(std::string_view scope, std::optional<std::string_view> workspaceId) {
  return joined("quillvane:keywrap:v1:", scope, workspaceId);
}

std::string InfoStrings::scopedRecoveryPasswordKek(std::string_view scope,
                                                   std::optional<std::string_view> workspaceId) {
  return joined("quillvane:recovery-password:v1:", scope, workspaceId);
}

std::string InfoStrings::tkUmkKeypairKek(std::string_view tkKeyId, std::string_view recipientUmkKeyId,
                                         std::string_view memberUserId, std::string_view workspaceId,
                                         std::string_view wrapId) {
  std::string out = "quillvane:tk-kek:umk-keypair:v1:";
  for (std::string_view part : {workspaceId, memberUserId, tkKeyId, wrapId}) {
    out += part;
    out += ':';
  }
  out += recipientUmkKeyId;
  return out;
}

}  // namespace qv::crypto
