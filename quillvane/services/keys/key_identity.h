// Under which identity wraps are bound: the account user id (from the stored
// access token) and, per workspace, the member user id this account holds
// its team keys under. A snapshot: later changes of the manager's map do not
// show in an identity taken earlier.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "quillvane_crypto/records/key_wrap_record.h"

namespace qv::keys {

struct KeyIdentityContext {
  std::optional<std::string> userId = {};
  std::map<std::string, std::string> memberUserIds = {};

  // The workspace's entry, else userId.
  std::optional<std::string> memberUserIdFor(const std::string& workspaceId) const;
};

// Why a stored wrap did not open; the tolerant unwrap reports this instead of
// raising.
struct KeyUnwrapFailure {
  inline static const std::string kParseEnvelopeFailed = "parse_envelope_failed";
  inline static const std::string kDeriveKekFailed = "derive_kek_failed";
  inline static const std::string kMissingIdentity = "missing_identity";
  inline static const std::string kUnwrapFailed = "unwrap_failed";

  crypto::KeyWrapRecord record = {};
  std::string code = {};
  std::optional<std::string> recipientUmkKeyId = {};
  std::exception_ptr error = {};
};

using KeyUnwrapFailureCollector = std::function<void(const KeyUnwrapFailure&)>;

}  // namespace qv::keys
