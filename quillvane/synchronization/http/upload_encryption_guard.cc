#include "quillvane/synchronization/http/upload_encryption_guard.h"

#include "quillvane/services/recovery/personal_crypto_diagnostic.h"
#include "quillvane/synchronization/changeset_columns.h"
#include "quillvane/synchronization/http/sync_crypto_exceptions.h"
#include "quillvane/utils/app_logger.h"

namespace qv::sync::http {
namespace {

using recovery::PersonalCryptoDiagnostic;
using recovery::PersonalCryptoDiagnosticException;
using Category = recovery::PersonalCryptoDiagnosticCategory;
using Action = recovery::PersonalCryptoDiagnosticAction;
using Facts = std::map<std::string, recovery::PersonalCryptoFactValue>;

constexpr char kWorkspaceLookupGuard[] = "desktop.http_sync.active_workspace_dek_lookup";

std::string textOf(const crdt::ChangesetRow& row, const std::string& name) {
  const auto* value = synchronization::columnValue(row, name);
  if (!value) return {};
  if (const auto* text = std::get_if<std::string>(value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(value)) return std::to_string(*number);
  return {};
}

bool present(const crdt::ChangesetRow& row, const std::string& name) { return !textOf(row, name).empty(); }

bool flag(const crdt::ChangesetRow& row, const std::string& name) {
  const auto* value = synchronization::columnValue(row, name);
  if (!value) return false;
  if (const auto* number = std::get_if<std::int64_t>(value)) return *number == 1;
  if (const auto* text = std::get_if<std::string>(value)) return *text == "true" || *text == "1";
  return false;
}

std::string visibilityOf(const crdt::ChangesetRow& row) {
  const std::string visibility = textOf(row, "visibility");
  return visibility.empty() ? "private" : visibility;
}

[[noreturn]] void personalGuard(AppLogger& log, Action action, Category category, Facts facts, const char* origin) {
  facts.emplace("scope", std::string("personal"));
  facts.emplace("phase", std::string("outbound_upload"));
  PersonalCryptoDiagnostic diagnostic(category, action, origin, facts);
  log.warning("[HTTP SYNC][CRYPTO_GUARD] " + diagnostic.supportCode());
  throw PersonalCryptoDiagnosticException(std::move(diagnostic));
}

// The reason a row fails the shape check, or empty.
std::string shapeFault(const crdt::ChangesetRow& row) {
  const bool deleted = flag(row, "is_deleted");
  if (!flag(row, "is_encrypted")) return "encryption_required_but_epoch_plaintext";
  const auto* payload = synchronization::columnValue(row, "encrypted_payload");
  if (!payload || std::holds_alternative<std::monostate>(*payload)) return "encrypted_payload_missing";
  bool residual = present(row, "title") || present(row, "body") || present(row, "category");
  if (deleted) residual = residual || present(row, "project_key") || present(row, "project_key_canonical");
  const bool hasPayload = present(row, "encrypted_payload");
  const bool hasDek = present(row, "dek_id");
  if (hasPayload && hasDek && !residual) return {};
  if (hasPayload && hasDek) return "encrypted_epoch_residual_plaintext";
  if (hasPayload) return "dek_id_missing";
  return "encrypted_payload_missing";
}

}  // namespace

UploadEncryptionGuard::UploadEncryptionGuard(UploadEncryptionGuardSources sources, std::shared_ptr<AppLogger> log)
    : sources_(std::move(sources)), log_(std::move(log)) {}

bool UploadEncryptionGuard::encryptionRequired() const {
  // Fails closed: plain text leaves only when both say so.
  bool preference = true;
  try {
    preference = !sources_.encryptionPreference || sources_.encryptionPreference();
  } catch (...) {
    preference = true;
  }
  bool switchOn = true;
  try {
    switchOn = !sources_.httpSwitchOn || sources_.httpSwitchOn();
  } catch (...) {
    switchOn = true;
  }
  return preference || switchOn;
}

Task<schema::Changeset> UploadEncryptionGuard::filterUploadableEncryptedEpochs(schema::Changeset changeset,
                                                                               bool isPersonal,
                                                                               ActiveDekLookupState* lookups) {
  if (!encryptionRequired()) co_return changeset;
  const std::vector<crdt::ChangesetRow>* rows = nullptr;
  for (const auto& [table, tableRows] : changeset)
    if (table == "epochs") rows = &tableRows;
  if (!rows || rows->empty()) co_return changeset;

  bool anyPrivate = false;
  for (const auto& row : *rows) {
    const bool isPrivate = visibilityOf(row) == "private";
    anyPrivate = anyPrivate || isPrivate;
    const std::string fault = shapeFault(row);
    if (fault.empty()) continue;
    if (isPrivate && isPersonal)
      personalGuard(*log_, Action::seekOperatorHelp, Category::malformedEncryptedOrLegacyRow,
                    Facts{{"row_state", fault}}, "desktop.http_sync.personal_epoch_upload_shape");
    log_->warning("[HTTP SYNC][CRYPTO_GUARD] scope=team reason=" + fault);
    throw SyncMissingCryptoKeyException("Protected Team row is not uploadable.");
  }

  DekResolver resolve;
  try {
    resolve = sources_.keyManager();
  } catch (...) {
  }
  if (!resolve) {
    if (isPersonal && anyPrivate)
      personalGuard(*log_, Action::restoreKeyMaterial, Category::keyMaterialUnavailable,
                    Facts{{"material", std::string("key_manager")}, {"availability", std::string("unavailable")}},
                    "desktop.http_sync.key_manager_resolution");
    log_->warning("[HTTP SYNC][CRYPTO_GUARD] scope=team reason=key_manager_unavailable");
    throw SyncMissingCryptoKeyException("Team key manager unavailable.");
  }

  ActiveDekLookupState local;
  ActiveDekLookupState& state = lookups ? *lookups : local;
  for (const auto& row : *rows) {
    if (flag(row, "is_deleted")) continue;
    const bool privatePersonal = isPersonal && visibilityOf(row) == "private";
    schema::EpochEntity probe;
    probe.isEncrypted = true;
    probe.dekId = textOf(row, "dek_id");
    probe.visibility = visibilityOf(row);
    if (present(row, "workspace_id")) probe.workspaceId = textOf(row, "workspace_id");
    probe.id = textOf(row, "id");
    probe.userId = textOf(row, "user_id");
    probe.start = Instant::fromSeconds(0);

    const Facts dekFacts{{"material", std::string("dek")}, {"availability", std::string("unavailable")}};
    std::optional<crypto::DekResolutionResult> result;
    std::exception_ptr failure;
    try {
      result = co_await resolve(probe);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (privatePersonal)
        personalGuard(*log_, Action::restoreKeyMaterial, Category::keyMaterialUnavailable, dekFacts,
                      "desktop.http_sync.personal_dek_resolution");
      std::rethrow_exception(failure);
    }
    if (result->status != crypto::DekResolutionStatus::ok || !result->key) {
      if (privatePersonal)
        personalGuard(*log_, Action::restoreKeyMaterial, Category::keyMaterialUnavailable, dekFacts,
                      "desktop.http_sync.personal_dek_resolution");
      log_->warning("[HTTP SYNC][CRYPTO_GUARD] scope=team reason=dek_unresolved; withholding the entire scope upload");
      throw SyncMissingCryptoKeyException("Protected Team row could not be reconciled for upload.");
    }
    if (!co_await encryptedUploadUsesActiveDek(probe, state)) {
      if (privatePersonal)
        personalGuard(*log_, Action::resumeRecovery, Category::retiredDekUpload, Facts{},
                      "desktop.http_sync.active_personal_dek_match");
      log_->warning("[HTTP SYNC][CRYPTO_GUARD] scope=team reason=retired_dek_upload");
      throw RetiredDekUploadException("Protected data uses a retired DEK.");
    }
  }
  co_return changeset;
}

Task<bool> UploadEncryptionGuard::encryptedUploadUsesActiveDek(schema::EpochEntity probe,
                                                               ActiveDekLookupState& state) {
  if (!probe.dekId || probe.dekId->empty()) co_return false;
  const char* personalOrigin = "desktop.http_sync.active_personal_dek_lookup";
  const auto authority = [&](const char* availability) {
    return Facts{{"authority", std::string("personal_dek")}, {"availability", std::string(availability)}};
  };
  if (probe.visibility == "private") {
    if (!sources_.activePersonalDekId)
      personalGuard(*log_, Action::retryInspection, Category::activeAuthorityUnavailableOrInconsistent,
                    authority("unconfigured"), personalOrigin);
    if (!state.personalLookedUp) {
      std::exception_ptr failure;
      try {
        ++state.personalFetches;
        state.activePersonalDekId = co_await sources_.activePersonalDekId();
      } catch (const PersonalCryptoDiagnosticException&) {
        throw;
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure)
        personalGuard(*log_, Action::retryInspection, Category::activeAuthorityUnavailableOrInconsistent,
                      authority("unavailable"), personalOrigin);
      state.personalLookedUp = true;
    }
    if (!state.activePersonalDekId || state.activePersonalDekId->empty())
      personalGuard(*log_, Action::retryInspection, Category::activeAuthorityUnavailableOrInconsistent,
                    authority("missing"), personalOrigin);
    co_return *state.activePersonalDekId == *probe.dekId;
  }
  if (probe.workspaceId && !probe.workspaceId->empty()) {
    if (!sources_.activeWorkspaceDekId) throw SyncActiveDekLookupException(kWorkspaceLookupGuard);
    const std::string workspace = *probe.workspaceId;
    auto found = state.activeWorkspaceDekIds.find(workspace);
    if (found == state.activeWorkspaceDekIds.end()) {
      std::optional<std::string> active;
      std::exception_ptr failure;
      try {
        ++state.workspaceFetches;
        active = co_await sources_.activeWorkspaceDekId(workspace);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        log_->warning("[HTTP SYNC] Active workspace DEK lookup failed before upload");
        throw SyncActiveDekLookupException(kWorkspaceLookupGuard);
      }
      found = state.activeWorkspaceDekIds.emplace(workspace, active).first;
    }
    co_return found->second && !found->second->empty() && *found->second == *probe.dekId;
  }
  co_return false;
}

}  // namespace qv::sync::http
