// PersonalCryptoDiagnostic: what the user and support learn of a failed
// Personal key, wrap, authority, identity or recovery check, and nothing
// more: a fixed category, a next action permitted for it, the guard that
// raised it and at most eight facts from a closed vocabulary. Its support
// code is the one line about such a failure that may be shown or logged.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "quillvane/synchronization/http/sync_crypto_exceptions.h"

namespace qv::recovery {

enum class PersonalCryptoDiagnosticCategory {
  malformedEncryptedOrLegacyRow,
  keyMaterialUnavailable,
  retiredDekUpload,
  activeAuthorityUnavailableOrInconsistent,
  identityOwnershipAmbiguous,
  recoveryOperationConflict,
  recoveryHoldBindingMismatch,
  recoveryCompletionIncomplete,
  unknownFailClosed,
};

enum class PersonalCryptoDiagnosticAction {
  retryInspection,
  collectSourcePackageProof,
  restoreKeyMaterial,
  resolveCandidates,
  resumeRecovery,
  seekOperatorHelp,
};

const char* wireName(PersonalCryptoDiagnosticCategory category);
const char* wireName(PersonalCryptoDiagnosticAction action);
const char* categorySentence(PersonalCryptoDiagnosticCategory category);
const char* actionSentence(PersonalCryptoDiagnosticAction action);

// A fact value as callers hand it in; stored as text after normalising.
using PersonalCryptoFactValue = std::variant<std::string, long long, bool>;

// A rule of construction failed: `argument` names it, `value` is the
// offending value's text.
class PersonalCryptoDiagnosticArgumentError : public std::invalid_argument {
 public:
  PersonalCryptoDiagnosticArgumentError(std::string argument, std::string value, std::string message);
  const std::string& argument() const { return argument_; }
  const std::string& value() const { return value_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string argument_;
  std::string value_;
  std::string reason_;
};

// A diagnostic document that cannot be read safely.
class PersonalCryptoDiagnosticFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kPersonalCryptoDiagnosticContract[] = "personal_crypto_diagnostic.v1";

class PersonalCryptoDiagnostic {
 public:
  PersonalCryptoDiagnostic(PersonalCryptoDiagnosticCategory category, PersonalCryptoDiagnosticAction nextAction,
                           std::string origin, const std::map<std::string, PersonalCryptoFactValue>& facts = {});

  static PersonalCryptoDiagnostic unknown(PersonalCryptoDiagnosticAction nextAction, std::string origin,
                                          const std::map<std::string, PersonalCryptoFactValue>& facts = {});
  static PersonalCryptoDiagnostic fromJson(const nlohmann::json& object);
  // A backend machine code met by the sync's remote guard (exact match).
  static std::optional<PersonalCryptoDiagnostic> fromMachineCode(const std::string& machineCode, int statusCode);
  // A recovery flow's code; an unknown one gives unknownFailClosed.
  static PersonalCryptoDiagnostic fromRecoveryCode(const std::string& code, const std::string& originPrefix);

  PersonalCryptoDiagnosticCategory category() const { return category_; }
  PersonalCryptoDiagnosticAction nextAction() const { return next_action_; }
  const std::string& origin() const { return origin_; }
  // In ascending key order.
  const std::map<std::string, std::string>& facts() const { return facts_; }

  std::string supportCode() const;
  std::string userMessage() const;
  nlohmann::ordered_json toJson() const;

  bool operator==(const PersonalCryptoDiagnostic&) const = default;

 private:
  PersonalCryptoDiagnosticCategory category_;
  PersonalCryptoDiagnosticAction next_action_;
  std::string origin_;
  std::map<std::string, std::string> facts_;
};

// Sync's refusal that carries a diagnostic; its message is the category
// sentence, its text form "PersonalCryptoDiagnosticException(<support code>)".
class PersonalCryptoDiagnosticException : public sync::SyncMissingCryptoKeyException {
 public:
  explicit PersonalCryptoDiagnosticException(PersonalCryptoDiagnostic diagnostic);
  const PersonalCryptoDiagnostic& diagnostic() const { return diagnostic_; }

 private:
  PersonalCryptoDiagnostic diagnostic_;
};

}  // namespace qv::recovery
