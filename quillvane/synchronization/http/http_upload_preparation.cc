// What a pass does with changesets: capture after the upload cursor, the
// eligibility and scope filters, the guard, the payload and its cursor, the
// merge of what arrived, re-encryption of rows under retired keys, pending
// wrap publication and the preview trace lines.
#include <algorithm>

#include "base/async/background.h"
#include "base/text/utf16_order.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/api/jwt_utils.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/recovery/personal_crypto_diagnostic.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/synchronization/changeset_columns.h"
#include "quillvane/synchronization/http/network_sync.h"
#include "quillvane/synchronization/http/sync_crypto_exceptions.h"
#include "quillvane/synchronization/sync_data_operations.h"
#include "quillvane/synchronization/sync_eligibility_filter.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/database/database.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/sync/hlc_base32.h"

namespace qv::sync::http {
namespace {

using crdt::ChangesetRow;
using synchronization::columnText;
using synchronization::SyncEligibilityFilter;
using Category = recovery::PersonalCryptoDiagnosticCategory;
using DiagnosticAction = recovery::PersonalCryptoDiagnosticAction;
using Facts = std::map<std::string, recovery::PersonalCryptoFactValue>;

constexpr char kConflictingClaims[] = "Access token has conflicting canonical principal claims.";

std::vector<ChangesetRow>* tableOf(schema::Changeset& changeset, const std::string& name) {
  for (auto& [table, rows] : changeset)
    if (table == name) return &rows;
  return nullptr;
}

const std::vector<ChangesetRow>* tableOf(const schema::Changeset& changeset, const std::string& name) {
  for (const auto& [table, rows] : changeset)
    if (table == name) return &rows;
  return nullptr;
}

std::string text(const ChangesetRow& row, const char* column) { return columnText(row, column).value_or(""); }

bool deletedFlag(const ChangesetRow& row) {
  const auto value = columnText(row, "is_deleted");
  return value == "1" || value == "true";
}

std::string visibilityOf(const ChangesetRow& row) {
  const std::string visibility = text(row, "visibility");
  return visibility.empty() ? "private" : visibility;
}

bool contentKeyBelongsToWorkspaceScope(const ChangesetRow& row, bool isPersonal, const std::string& scopeId) {
  const std::string domain = text(row, "domain");
  const std::string workspace = text(row, "workspace_id");
  const bool ownedByScope = text(row, "user_id") == scopeId || text(row, "scope_id") == scopeId;
  if (domain == "workspace") return workspace == scopeId;
  if (domain == "personal") return isPersonal && ownedByScope;
  if (!workspace.empty()) return workspace == scopeId;
  return isPersonal && ownedByScope;
}

std::optional<crdt::Hlc> rowClock(const ChangesetRow& row) {
  for (const char* column : {"modified", "hlc"}) {
    const auto* value = synchronization::columnValue(row, column);
    if (!value || std::holds_alternative<std::monostate>(*value)) continue;
    if (const auto* clock = std::get_if<crdt::Hlc>(value)) return *clock;
    if (const auto* written = std::get_if<std::string>(value)) return crdt::Hlc::parse(*written);
    throw std::runtime_error(std::string("\"") + column + "\" is not a clock value");
  }
  return std::nullopt;
}

}  // namespace

std::string NetworkSync::previewValue(const ChangesetRow& row, const char* column) {
  const auto* value = synchronization::columnValue(row, column);
  if (!value || std::holds_alternative<std::monostate>(*value)) return "null";
  std::string written;
  for (const char c : crdt::displayValue(*value)) {
    if (c == '\n')
      written += "\\n";
    else if (c != '\r')
      written += c;
  }
  if (utf16Length(written) <= 80) return written;
  // 77 UTF-16 code units, never splitting a character.
  std::size_t units = 0, cut = 0;
  while (cut < written.size()) {
    const auto lead = static_cast<unsigned char>(written[cut]);
    const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t width = bytes == 4 ? 2 : 1;
    if (units + width > 77) break;
    units += width;
    cut += bytes;
  }
  return written.substr(0, cut) + "...";
}

// E-mail addresses and user names are personal data: never in a log line.
std::string NetworkSync::userPreview(const ChangesetRow& row) {
  return "{id=" + previewValue(row, "id") + ",canonical_id=" + previewValue(row, "canonical_id") +
         ",email=<redacted>,deleted=" + previewValue(row, "is_deleted") + "}";
}

std::string NetworkSync::personalInformationPreview(const ChangesetRow& row) {
  return "{user_id=" + previewValue(row, "user_id") +
         ",email=<redacted>,username=<redacted>,deleted=" + previewValue(row, "is_deleted") + "}";
}

namespace {

std::string previews(const schema::Changeset& changeset, const char* table,
                     const std::function<std::string(const ChangesetRow&)>& form) {
  std::string joined;
  const auto* rows = tableOf(changeset, table);
  if (!rows) return joined;
  for (std::size_t i = 0; i < rows->size() && i < 5; ++i) joined += (i ? ", " : "") + form((*rows)[i]);
  return joined;
}

}  // namespace

// --- Cursors and capture -----------------------------------------------

Task<schema::Changeset> NetworkSync::capturePendingLocalChangeset(std::string uploadCursor) {
  SyncCaptureResult captured = co_await captureChangeset()(decodeCursorAnchor(uploadCursor));
  co_return std::move(captured.changeset);
}

std::optional<crdt::Hlc> NetworkSync::decodeCursorAnchor(const std::string& cursor) {
  if (cursor.empty() || cursor == "0") return std::nullopt;
  try {
    return schema::decodeHlc(cursor);
  } catch (const std::exception& e) {
    logger().error(std::string("Failed to decode cursor: ") + e.what());
    return std::nullopt;
  }
}

std::string NetworkSync::maxEncodedCursor(const std::string& first, const std::string& second) {
  if (first.empty() || first == "0") return second.empty() ? first : second;
  if (second.empty() || second == "0") return first;
  const auto a = decodeCursorAnchor(first);
  const auto b = decodeCursorAnchor(second);
  if (!a || !b) return second;
  return b->compareTo(*a) > 0 ? second : first;
}

Task<std::optional<std::string>> NetworkSync::latestEncodedCursorForPayload(std::optional<std::string> payload) {
  if (!payload || payload->empty()) co_return std::nullopt;
  std::exception_ptr failure;
  std::optional<std::string> latest;
  try {
    std::string serialized = *payload;
    auto scan = [serialized = std::move(serialized)]() -> std::optional<std::string> {
      const auto document = schema::SyncDataStructure::fromSerializedString(serialized);
      std::optional<crdt::Hlc> greatest;
      for (const auto& [table, rows] : document.changeset())
        for (const auto& row : rows) {
          const auto clock = rowClock(row);
          if (clock && (!greatest || clock->compareTo(*greatest) > 0)) greatest = clock;
        }
      if (!greatest) return std::nullopt;
      return schema::encodeHlc(*greatest);
    };
    latest = co_await runInBackground(std::move(scan));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger().error("[HTTP SYNC] Failed to compute upload cursor from local payload: " + syncFailureText(failure));
    co_return std::nullopt;
  }
  co_return latest;
}

// --- Principal ----------------------------------------------------------

Task<std::optional<std::string>> NetworkSync::resolveCanonicalPrincipalId() {
  principal_conflict_ = false;
  std::exception_ptr failure;
  try {
    const auto token = co_await with_.api->getValidAccessToken();
    if (!token || token->empty()) co_return std::nullopt;
    const nlohmann::json claims = JwtUtils::decodeToken(*token, with_.log.get());
    const auto claim = [&](const char* name) -> std::optional<std::string> {
      const auto found = claims.find(name);
      if (found == claims.end() || !found->is_string() || found->get<std::string>().empty()) return std::nullopt;
      return found->get<std::string>();
    };
    const auto sub = claim("sub");
    const auto userId = claim("user_id");
    if (sub && userId && *sub != *userId) {
      logger().warning(
          "[HTTP SYNC] principal claim mismatch in token (sub != user_id); disabling principal scope filter for "
          "this cycle");
      principal_conflict_ = true;
      co_return std::nullopt;
    }
    co_return sub ? sub : userId;
  } catch (...) {
    failure = std::current_exception();
  }
  logger().debug("[HTTP SYNC] Failed to resolve canonical principal id from access token: " + syncFailureText(failure));
  co_return std::nullopt;
}

// --- Filters and payload -------------------------------------------------

Task<schema::Changeset> NetworkSync::eligibleForUpload(schema::Changeset changeset, bool isPersonal,
                                                       const std::string& scopeId, bool logExclusions) {
  auto deviceLocal =
      co_await SyncEligibilityFilter::filterDeviceLocalRows(std::move(changeset), *with_.database, with_.log);
  const std::optional<std::string> principal = co_await resolveCanonicalPrincipalId();
  auto identity = co_await SyncEligibilityFilter::filterIdentityBoundRecords(std::move(deviceLocal.changeset),
                                                                             *with_.database, with_.log, principal);
  const std::size_t excluded = deviceLocal.excludedCount + identity.excludedCount;
  if (logExclusions && excluded > 0)
    logger().trace("[SYNC][ELIGIBILITY] excluded_count=" + std::to_string(excluded) +
                   " device_local_integration_rows=" + std::to_string(deviceLocal.excludedCount) +
                   " identity_rows=" + std::to_string(identity.excludedCount));
  co_return co_await filterChangesetForWorkspaceScope(std::move(identity.changeset), isPersonal, scopeId);
}

Task<std::pair<std::optional<std::string>, std::int64_t>> NetworkSync::prepareLocalPayloadWithSizeFromChangeset(
    schema::Changeset changeset, bool isPersonal, std::string scopeId) {
  schema::Changeset scoped = co_await eligibleForUpload(std::move(changeset), isPersonal, scopeId, true);
  // Without one principal the filter cannot tell whose rows these are:
  // nothing leaves in this cycle.
  if (principal_conflict_) {
    logger().error(std::string("[HTTP SYNC] ") + kConflictingClaims);
    throw ConflictingPrincipalClaimsError(kConflictingClaims);
  }
  schema::Changeset guarded = co_await guard_.filterUploadableEncryptedEpochs(std::move(scoped), isPersonal);
  if (schema::countChangesets(guarded) == 0) co_return std::pair<std::optional<std::string>, std::int64_t>{};
  // Large changesets: encoded off the loop.
  auto encode = [guarded = std::move(guarded)]() {
    return schema::SyncDataStructure(kSyncSchemaVersion, guarded).toSerializedString();
  };
  std::string payload = co_await runInBackground(std::move(encode));
  const auto bytes = static_cast<std::int64_t>(payload.size());
  co_return std::pair<std::optional<std::string>, std::int64_t>{std::move(payload), bytes};
}

Task<schema::Changeset> NetworkSync::filterChangesetForWorkspaceScope(schema::Changeset changeset, bool isPersonal,
                                                                      std::string scopeId) {
  if (isPersonal && with_.readSuppressedContentKeyIds) {
    const std::set<std::string> suppressed = co_await with_.readSuppressedContentKeyIds();
    changeset = SyncEligibilityFilter::excludeSuppressedPersonalContentKeys(changeset, suppressed);
  }
  schema::Changeset result;
  std::set<std::string> keptEpochs;
  std::vector<ChangesetRow> epochs, contentKeys, worklogs;
  const std::vector<ChangesetRow>* worklogRows = nullptr;
  for (auto& [table, rows] : changeset) {
    if (table == "epochs") {
      for (auto& row : rows) {
        const std::string workspace = text(row, "workspace_id");
        if (workspace.empty() ? !isPersonal : workspace != scopeId) continue;
        if (const std::string id = text(row, "id"); !id.empty()) keptEpochs.insert(id);
        epochs.push_back(std::move(row));
      }
    } else if (table == "content_keys") {
      for (auto& row : rows)
        if (contentKeyBelongsToWorkspaceScope(row, isPersonal, scopeId)) contentKeys.push_back(std::move(row));
    } else if (table == "epoch_worklog_syncs") {
      worklogRows = &rows;
    }
  }
  if (worklogRows) {
    for (const auto& row : *worklogRows) {
      const std::string epochId = text(row, "epoch_id");
      if (epochId.empty()) continue;
      bool belongs = keptEpochs.contains(epochId);
      if (!belongs) belongs = co_await epochBelongsToWorkspaceScope(epochId, isPersonal, scopeId);
      if (belongs) worklogs.push_back(row);
    }
  }
  bool placed[3] = {false, false, false};
  for (auto& [table, rows] : changeset) {
    if (table == "epochs") {
      result.emplace_back(table, std::move(epochs));
      placed[0] = true;
    } else if (table == "content_keys") {
      result.emplace_back(table, std::move(contentKeys));
      placed[1] = true;
    } else if (table == "epoch_worklog_syncs") {
      result.emplace_back(table, std::move(worklogs));
      placed[2] = true;
    } else {
      result.emplace_back(table, std::move(rows));
    }
  }
  if (!placed[0]) result.emplace_back("epochs", std::move(epochs));
  if (!placed[1]) result.emplace_back("content_keys", std::move(contentKeys));
  if (!placed[2]) result.emplace_back("epoch_worklog_syncs", std::move(worklogs));
  co_return result;
}

Task<bool> NetworkSync::epochBelongsToWorkspaceScope(std::string epochId, bool isPersonal, std::string scopeId) {
  std::optional<std::string> workspace;
  try {
    const schema::Epoch epoch = co_await with_.database->epochsDao().getEpoch(epochId);
    workspace = epoch.workspaceId.value_or("");
  } catch (...) {
    co_return false;
  }
  if (!workspace->empty()) co_return *workspace == scopeId;
  co_return isPersonal;
}

// --- Merge ----------------------------------------------------------------

Task<std::int64_t> NetworkSync::applyRemotePayload(std::string payload, bool isPersonal, std::string scopeId) {
  if (payload.empty()) co_return 0;
  auto decode = [payload = std::move(payload)]() { return schema::SyncDataStructure::fromSerializedString(payload); };
  schema::SyncDataStructure received = co_await runInBackground(std::move(decode));
  const std::int64_t version = received.schemaVersion();
  schema::Changeset filtered =
      co_await filterChangesetForWorkspaceScope(std::move(received).changeset(), isPersonal, scopeId);
  const auto count = static_cast<std::int64_t>(schema::countChangesets(filtered));
  std::vector<nlohmann::json> users;
  bool hasUsers = false;
  if (const auto* rows = tableOf(filtered, "users")) {
    hasUsers = true;
    for (const auto& row : *rows) users.push_back(synchronization::rowJson(row));
  }
  co_await mergeData()(schema::SyncDataStructure(version, std::move(filtered)));

  if (!isPersonal || !with_.rememberHttpPrincipalUser) co_return count;
  const auto registered = with_.registeredDatabase ? with_.registeredDatabase() : nullptr;
  if (registered && registered != with_.database) co_return count;
  const std::optional<std::string> principal = co_await resolveCanonicalPrincipalId();
  if (!principal || *principal != scopeId) co_return count;
  if (!hasUsers) users.clear();
  const bool changed = co_await with_.rememberHttpPrincipalUser(*principal, std::move(users));
  if (changed && with_.refreshCurrentUser) co_await with_.refreshCurrentUser();
  co_return count;
}

// --- Reconciliation of rows under retired keys ------------------------------

Task<std::optional<std::string>> NetworkSync::activeDekIdFor(const ChangesetRow& row, bool isPrivate) {
  auto& state = reconcile_lookups_;
  const auto diagnostic = [&](const char* availability) {
    Facts facts{{"authority", std::string("personal_dek")},
                {"availability", std::string(availability)},
                {"scope", std::string("personal")},
                {"phase", std::string("outbound_upload")}};
    recovery::PersonalCryptoDiagnostic found(Category::activeAuthorityUnavailableOrInconsistent,
                                             DiagnosticAction::retryInspection,
                                             "desktop.http_sync.active_personal_dek_lookup", facts);
    logger().warning("[HTTP SYNC][CRYPTO_GUARD] " + found.supportCode());
    return recovery::PersonalCryptoDiagnosticException(std::move(found));
  };
  if (isPrivate) {
    if (!state.personalLookedUp) {
      std::exception_ptr failure;
      try {
        ++state.personalFetches;
        if (!with_.fetchActivePersonalDekId) throw StateError("Active personal DEK resolver is unavailable.");
        state.activePersonalDekId = co_await with_.fetchActivePersonalDekId();
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) throw diagnostic("unavailable");
      state.personalLookedUp = true;
    }
    if (!state.activePersonalDekId || state.activePersonalDekId->empty()) throw diagnostic("missing");
    co_return state.activePersonalDekId;
  }
  const std::string workspace = text(row, "workspace_id");
  auto found = state.activeWorkspaceDekIds.find(workspace);
  if (found == state.activeWorkspaceDekIds.end()) {
    std::optional<std::string> active;
    std::exception_ptr failure;
    try {
      ++state.workspaceFetches;
      if (!with_.fetchActiveWorkspaceDekId) throw StateError("Active workspace DEK resolver is unavailable.");
      active = co_await with_.fetchActiveWorkspaceDekId(workspace);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) throw SyncActiveDekLookupException("desktop.http_sync.active_workspace_dek_lookup");
    found = state.activeWorkspaceDekIds.emplace(workspace, active).first;
  }
  if (!found->second || found->second->empty())
    throw SyncActiveDekLookupException("desktop.http_sync.active_workspace_dek_lookup");
  co_return found->second;
}

Task<schema::Changeset> NetworkSync::reconcilePendingEncryptedChangeset(schema::Changeset changeset,
                                                                        std::string uploadCursor, bool isPersonal,
                                                                        std::string scopeId) {
  reconcile_lookups_ = {};
  if (!guard_.encryptionRequired()) co_return changeset;
  schema::Changeset scoped = co_await eligibleForUpload(changeset, isPersonal, scopeId, false);
  // Rows of one visibility, workspace, retired key and active key.
  struct Group {
    std::string visibility;
    ReencryptionRequest request;
  };
  std::vector<Group> groups;
  for (const auto& row : *tableOf(scoped, "epochs")) {
    if (deletedFlag(row)) continue;
    const bool isPrivate = visibilityOf(row) == "private";
    const bool sealed = synchronization::isTrueFlag(row, "is_encrypted") || text(row, "is_encrypted") == "true";
    if (!sealed || text(row, "encrypted_payload").empty() || text(row, "dek_id").empty()) {
      if (isPrivate && isPersonal) {
        recovery::PersonalCryptoDiagnostic found(
            Category::malformedEncryptedOrLegacyRow, DiagnosticAction::seekOperatorHelp,
            "desktop.http_sync.personal_epoch_upload_shape",
            Facts{{"row_state", std::string("encryption_required_but_epoch_plaintext")},
                  {"scope", std::string("personal")},
                  {"phase", std::string("outbound_upload")}});
        logger().warning("[HTTP SYNC][CRYPTO_GUARD] " + found.supportCode());
        throw recovery::PersonalCryptoDiagnosticException(std::move(found));
      }
      throw SyncMissingCryptoKeyException("Protected Team row is not uploadable.");
    }
    if (!isPrivate && text(row, "workspace_id").empty())
      throw SyncMissingCryptoKeyException("Protected Team row has no workspace scope.");
    const std::string active = *co_await activeDekIdFor(row, isPrivate);
    const std::string dek = text(row, "dek_id");
    if (dek == active) continue;
    const std::string id = text(row, "id");
    if (id.empty()) throw SyncMissingCryptoKeyException("Protected epoch has no stable identity for re-encryption.");
    const std::string visibility = visibilityOf(row);
    const std::optional<std::string> workspace =
        text(row, "workspace_id").empty() ? std::nullopt : std::optional(text(row, "workspace_id"));
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.visibility == visibility && g.request.workspaceId == workspace && g.request.oldDekId == dek &&
             g.request.newDekId == active;
    });
    if (group == groups.end()) {
      groups.push_back(Group{visibility, ReencryptionRequest{active, dek, isPrivate ? "umk" : "tk", workspace, {}}});
      group = groups.end() - 1;
    }
    group->request.epochIds.push_back(id);
  }
  if (groups.empty()) co_return changeset;

  EpochReencryption service = with_.reencryption();
  std::exception_ptr failure;
  try {
    for (const auto& group : groups) co_await service.reencrypt(group.request);
  } catch (...) {
    failure = std::current_exception();
  }
  if (service.dispose) service.dispose();
  if (failure) std::rethrow_exception(failure);
  co_return co_await capturePendingLocalChangeset(uploadCursor);
}

// --- Pending key wraps -------------------------------------------------------

Task<void> publishPendingRecoveryWrapsToHttp(const PendingWrapSources& sources, std::string prefix, AppLogger& log) {
  const std::vector<crypto::KeyWrapRecord> pending = co_await sources.wrapsNeedingServerUpload();
  if (pending.empty()) co_return;
  log.trace(prefix + " Found " + std::to_string(pending.size()) + " pending recovery wrap(s), uploading");
  for (const auto& wrap : pending) {
    bool published = false;
    try {
      const crypto::WrapPublicationAcknowledgement acknowledgement = co_await sources.publishWrap(wrap);
      if (!acknowledgement.confirms(wrap, true))
        throw StateError("Recovery wrap acknowledgement did not match request");
      published = true;
    } catch (...) {
    }
    if (published)
      log.trace(prefix + " Acknowledged recovery wrap " + wrap.wrapId + " after exact read-back");
    else
      log.trace(prefix + " Failed to publish recovery wrap " + wrap.wrapId + "; keeping it pending");
  }
}

Task<void> NetworkSync::publishPendingKeyWraps() {
  try {
    if (!with_.pendingWraps) co_return;
    const PendingWrapSources sources = with_.pendingWraps();
    co_await publishPendingRecoveryWrapsToHttp(sources, "[NetworkSync]", logger());
    const std::vector<crypto::DekWrapRecord> wraps = co_await sources.dekWrapsNeedingServerUpload();
    if (!wraps.empty())
      logger().trace("[NetworkSync] Found " + std::to_string(wraps.size()) + " pending DEK wrap(s), uploading");
    for (const auto& wrap : wraps) {
      try {
        if (wrap.domain == "workspace") {
          const auto outcome = co_await sources.reconcileWorkspaceDekWrap(wrap);
          logger().trace("[NetworkSync] Pending workspace DEK wrap outcome=" + crypto::toString(outcome) +
                         " (workspace_id=" + wrap.workspaceId.value_or("") + ", dek_id=" + wrap.dekId +
                         ", wrap_id=" + wrap.wrapId() + ")");
          continue;
        }
        const bool uploaded = co_await sources.publishDekWrap(wrap);
        if (!uploaded) continue;
        co_await sources.markDekWrapUploaded(wrap);
        logger().trace("[NetworkSync] Uploaded pending DEK wrap " + wrap.dekId);
      } catch (...) {
        logger().trace("[NetworkSync] Failed to upload DEK wrap " + wrap.dekId);
      }
    }
  } catch (...) {
    // The step never fails the pass; what stays pending is tried next time.
  }
}

// --- Preview trace lines -----------------------------------------------------

Task<void> NetworkSync::logChangesetPreview(std::string label, std::string cursor, bool isPersonal, std::string payload,
                                            std::string scopeId) {
  const std::string head = "[HTTP SYNC] " + label + " " + scopeText(scopeId, isPersonal) + " cursor=" + cursor;
  if (payload.empty()) {
    logger().trace(head + " payload=empty");
    co_return;
  }
  if (logger().level() > LogLevel::trace) co_return;
  std::optional<schema::SyncDataStructure> document;
  std::string failure;
  try {
    auto decode = [payload]() { return schema::SyncDataStructure::fromSerializedString(payload); };
    document = co_await runInBackground(std::move(decode));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!document) {
    logger().trace(head + " payload_bytes=" + std::to_string(payload.size()) + " failed_to_decode=" + failure);
    co_return;
  }
  const auto& changeset = document->changeset();
  std::string tables;
  for (const auto& [table, rows] : changeset) tables += (tables.empty() ? "" : ",") + table;
  const auto rowsOf = [&](const char* table) {
    const auto* rows = tableOf(changeset, table);
    return std::to_string(rows ? rows->size() : 0);
  };
  const std::string users = previews(changeset, "users", &NetworkSync::userPreview);
  const std::string contentKeys = previews(changeset, "content_keys", [](const ChangesetRow& row) {
    return "{id=" + previewValue(row, "id") + ",user_id=" + previewValue(row, "user_id") +
           ",workspace_id=" + previewValue(row, "workspace_id") + ",domain=" + previewValue(row, "domain") +
           ",deleted=" + previewValue(row, "is_deleted") + "}";
  });
  const std::string personal =
      previews(changeset, "user_personal_informations", &NetworkSync::personalInformationPreview);
  logger().trace(head + " tables=" + tables + " users=" + rowsOf("users") + " epochs=" + rowsOf("epochs") +
                 " user_preview=[" + users + "] content_key_preview=[" + contentKeys + "] personal_info_preview=[" +
                 personal + "]");
}

}  // namespace qv::sync::http
