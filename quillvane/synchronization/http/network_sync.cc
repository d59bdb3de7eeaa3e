// The run and the scope pass of the HTTP transport; the changeset work of a
// pass is in http_upload_preparation.cc.
#include "quillvane/synchronization/http/network_sync.h"

#include <regex>

#include "base/time/iso8601.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/recovery/personal_crypto_diagnostic.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/synchronization/http/sync_crypto_exceptions.h"
#include "quillvane/synchronization/sync_update_required.h"
#include "quillvane/utils/app_logger.h"

namespace qv::sync::http {
namespace {

constexpr char kScopeMismatch[] = "SCOPE_MISMATCH: Sync scope identity changed mid-session";
constexpr auto kAccessDeniedBackoff = std::chrono::seconds(300);

UploadEncryptionGuardSources guardSources(const NetworkSyncCollaborators& with) {
  UploadEncryptionGuardSources sources;
  auto bloc = with.bloc;
  sources.encryptionPreference = [bloc] { return bloc->isEncryptionEnabled(); };
  sources.httpSwitchOn = [bloc] { return bloc->isHttpSyncEnabled(); };
  sources.keyManager = with.keyManager;
  sources.activePersonalDekId = with.fetchActivePersonalDekId;
  sources.activeWorkspaceDekId = with.fetchActiveWorkspaceDekId;
  return sources;
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::optional<std::string> ownMachineCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    return e.machineCode();
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

NetworkSync::NetworkSync(NetworkSyncCollaborators with)
    : BaseSync(with.period, with.nodeId, with.log, with.mergeSyncData, with.captureChangeset),
      with_(std::move(with)),
      api_(std::make_shared<SyncHttpApi>(with_.api)),
      handshake_(HttpHandshakeResetSettings{with_.nodeId, with_.appVersion,
                                            with_.fetchActivePersonalDekId && with_.fetchActiveWorkspaceDekId},
                 api_, with_.bloc, with_.log, [this](Duration period) { updatePeriod(period); }),
      guard_(guardSources(with_), with_.log) {}

Task<std::optional<std::string>> NetworkSync::requestServerReset(std::string scopeId, std::string reasonCode,
                                                                 std::string reasonNotes) {
  co_return co_await handshake_.requestServerReset(std::move(scopeId), std::move(reasonCode), std::move(reasonNotes));
}

std::string NetworkSync::passKind(bool isPersonal) { return isPersonal ? "personal sync pass" : "workspace sync pass"; }

std::string NetworkSync::scopeText(const std::string& scopeId, bool isPersonal) const {
  return (isPersonal ? "scope_id=" : "workspace_id=") + scopeId;
}

Task<void> NetworkSync::assertHttpSyncAllowed() { co_await with_.bloc->assertHttpSyncAllowed(); }

Task<void> NetworkSync::syncImpl() { co_await syncAllScopes(); }

Task<void> NetworkSync::syncAllScopes() {
  co_await assertHttpSyncAllowed();
  const std::vector<std::string> scopes = co_await resolveSyncScopeIds();
  if (scopes.empty()) {
    logger().debug("[HTTP SYNC] No sync scopes resolved, skipping sync.");
    co_return;
  }
  std::exception_ptr firstError;
  bool everyPassCounted = true;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    const bool isPersonal = i == 0;
    const bool completesFullCycle = everyPassCounted && i + 1 == scopes.size();
    const std::string& scopeId = scopes[i];
    logger().debug("[HTTP SYNC] Starting " + passKind(isPersonal) + " " + scopeText(scopeId, isPersonal));
    std::exception_ptr failure;
    try {
      const auto count = co_await syncScopePass(scopeId, isPersonal, completesFullCycle);
      if (!count) everyPassCounted = false;
    } catch (const SyncProtocolTypeError&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    everyPassCounted = false;
    if (isPersonal) failure = asPersonalDiagnostic(failure);
    if (with_.events) with_.events->add(SyncEvent::exception(SyncEventSource::network, failure));
    logger().error("[HTTP SYNC] " + passKind(isPersonal) + " failed: " + scopeText(scopeId, isPersonal) +
                   " error=" + syncFailureText(failure));
    if (!firstError) firstError = failure;
  }
  if (firstError) std::rethrow_exception(firstError);
}

std::exception_ptr NetworkSync::asPersonalDiagnostic(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    if (!e.machineCode()) return error;
    auto diagnostic = recovery::PersonalCryptoDiagnostic::fromMachineCode(*e.machineCode(), e.statusCode());
    if (diagnostic) return std::make_exception_ptr(recovery::PersonalCryptoDiagnosticException(std::move(*diagnostic)));
  } catch (...) {
  }
  return error;
}

Task<std::optional<std::int64_t>> NetworkSync::syncScopePass(std::string scopeId, bool isPersonal,
                                                             bool completesFullCycle) {
  std::exception_ptr failure;
  try {
    co_return co_await performScopePass(scopeId, completesFullCycle, isPersonal);
  } catch (const SyncProtocolTypeError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  std::rethrow_exception(updateRequiredFromError(failure));
}

std::exception_ptr NetworkSync::updateRequiredFromError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SyncUpdateRequiredException&) {
    return error;
  } catch (...) {
  }
  const auto body = parseSyncErrorResponse(error, [this](const std::string& line) { logger().debug(line); });
  if (!body || upper(body->machineCode) != "SCHEMA_MISMATCH") return error;
  auto required = syncUpdateRequiredFor(body->expectedVersion, SyncEventSource::network);
  return required ? std::make_exception_ptr(*required) : error;
}

std::optional<Instant> NetworkSync::backoffUntil(const std::string& scopeId) const {
  const auto found = scope_backoff_until_.find(scopeId);
  if (found == scope_backoff_until_.end() || with_.clock->now() >= found->second) return std::nullopt;
  return found->second;
}

void NetworkSync::sendSyncEvent(std::int64_t count, bool isPersonal, bool completesFullCycle) {
  if (!with_.events) return;
  with_.events->add(SyncEvent::sync(SyncEventSource::network, count,
                                    SyncEventFields{.isFullCycle = completesFullCycle, .isPersonalScope = isPersonal}));
}

Task<NetworkSync::PassState> NetworkSync::readCursorsAndCapture(const std::string& scopeId, bool isPersonal) {
  PassState state;
  state.downloadCursor = (co_await with_.bloc->getHttpSyncCursor(nodeId(), scopeId)).value_or("0");
  state.uploadCursor = with_.bloc->getHttpUploadCursor(nodeId(), scopeId).value_or("0");
  schema::Changeset captured = co_await capturePendingLocalChangeset(state.uploadCursor);
  state.pending =
      co_await reconcilePendingEncryptedChangeset(std::move(captured), state.uploadCursor, isPersonal, scopeId);
  co_return state;
}

Task<std::optional<std::int64_t>> NetworkSync::performScopePass(std::string scopeId, bool completesFullCycle,
                                                                bool isPersonal) {
  const std::string kind = passKind(isPersonal);
  const std::string scope = scopeText(scopeId, isPersonal);
  if (scopeId.empty()) {
    logger().warning("[HTTP SYNC] Skipping " + kind + " because " + scope + " is empty");
    co_return std::nullopt;
  }
  if (const auto until = backoffUntil(scopeId)) {
    logger().debug("[HTTP SYNC] Skipping " + kind + " due to backoff " + scope + " until=" + formatIso8601Utc(*until));
    co_return std::nullopt;
  }
  const bool hasState = co_await with_.bloc->hasHttpSyncState(nodeId(), scopeId);
  if (!hasState) {
    const bool handshaken = co_await ensureHandshakeForScopePass(scopeId, isPersonal);
    if (!handshaken) co_return std::nullopt;
  }
  PassState state = co_await readCursorsAndCapture(scopeId, isPersonal);

  std::optional<HttpPullPullUpdatesResponse> updates;
  for (int attempt = 0; !updates; ++attempt) {
    std::exception_ptr failure;
    try {
      HttpPullPullUpdatesRequest request{scopeId, nodeId(), kSyncSchemaVersion, state.downloadCursor, newRequestId()};
      HttpPullPullUpdatesResponse answer = co_await api_->syncUpdates(std::move(request));
      if (answer.workspaceId && *answer.workspaceId != scopeId) {
        logger().error("Sync scope mismatch in updates response: expected " + scopeId + ", got " + *answer.workspaceId);
        throw std::runtime_error(kScopeMismatch);
      }
      if (answer.schemaVersion && *answer.schemaVersion != kSyncSchemaVersion) {
        const std::string server = std::to_string(*answer.schemaVersion);
        logger().error("Schema version mismatch in updates: client=" + std::to_string(kSyncSchemaVersion) +
                       ", server=" + server);
        if (auto required = syncUpdateRequiredFor(*answer.schemaVersion, SyncEventSource::network)) throw *required;
        throw std::runtime_error("SCHEMA_MISMATCH: Server expects schema " + server);
      }
      updates = std::move(answer);
    } catch (const SyncProtocolTypeError&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) break;
    PhaseLines lines{
        "[HTTP SYNC] Deferring " + kind + " after transient database unavailability ",
        "[HTTP SYNC] Updates call failed: ", "[HTTP SYNC] Aborting " + kind + " due to authorization denial "};
    const auto handled = co_await handlePhaseFailure(failure, isPersonal, scopeId, std::move(lines));
    if (handled.transientDatabaseUnavailable || handled.accessDenied) co_return std::nullopt;
    if (attempt > 0 || !handled.requiresHandshake) std::rethrow_exception(failure);
    logger().info("[HTTP SYNC] Re-running handshake then retrying updates");
    const bool handshaken = co_await ensureHandshakeForScopePass(scopeId, isPersonal);
    if (!handshaken) co_return std::nullopt;
    state = co_await readCursorsAndCapture(scopeId, isPersonal);
  }

  std::int64_t remoteApplied = 0;
  if (updates->remoteChangesetSerialized && !updates->remoteChangesetSerialized->empty()) {
    co_await logChangesetPreview("updates_remote_payload", state.downloadCursor, isPersonal,
                                 *updates->remoteChangesetSerialized, scopeId);
    remoteApplied = co_await applyRemotePayload(*updates->remoteChangesetSerialized, isPersonal, scopeId);
  }
  const std::string downloadCursorAfter = updates->cursorAfter;

  const auto [payload, payloadBytes] =
      co_await prepareLocalPayloadWithSizeFromChangeset(std::move(state.pending), isPersonal, scopeId);
  const std::optional<std::string> payloadCursor = co_await latestEncodedCursorForPayload(payload);

  co_await publishPendingKeyWraps();

  if (!payload) {
    if (!downloadCursorAfter.empty()) co_await with_.bloc->setHttpSyncCursor(nodeId(), scopeId, downloadCursorAfter);
    sendSyncEvent(remoteApplied, isPersonal, completesFullCycle);
    co_return remoteApplied;
  }

  if (const auto until = backoffUntil(scopeId)) {
    logger().debug("[HTTP SYNC] Skipping upload due to sync scope backoff " + scope +
                   " until=" + formatIso8601Utc(*until));
    co_return std::nullopt;
  }

  std::optional<HttpPullPullUploadLeaseResponse> lease;
  {
    std::exception_ptr failure;
    try {
      HttpPullPullUploadLeaseRequest request{scopeId, nodeId(), newRequestId(), payloadBytes};
      lease = co_await api_->syncUploadLease(std::move(request));
    } catch (const SyncProtocolTypeError&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      PhaseLines lines{
          "[HTTP SYNC] Deferring upload lease after transient database unavailability ",
          "[HTTP SYNC] Lease request failed: ", "[HTTP SYNC] Skipping upload lease after authorization denial "};
      const auto handled = co_await handlePhaseFailure(failure, isPersonal, scopeId, std::move(lines));
      if (handled.transientDatabaseUnavailable || handled.accessDenied) co_return std::nullopt;
      std::rethrow_exception(failure);
    }
  }
  upload_leases_[scopeId] = Lease{lease->leaseToken, lease->bytesAllocated,
                                  with_.clock->now() + std::chrono::seconds(lease->expiresInSeconds)};
  logger().trace("[SYNC][NET] lease_granted " + scope + " bytes=" + std::to_string(lease->bytesAllocated) +
                 " expires_in=" + std::to_string(lease->expiresInSeconds) + "s");

  co_await logChangesetPreview("upload_local_payload", state.uploadCursor, isPersonal, *payload, scopeId);
  std::optional<HttpPullPullUploadResponse> uploaded;
  {
    std::exception_ptr failure;
    try {
      HttpPullPullUploadRequest request{scopeId,  nodeId(),           state.uploadCursor, lease->leaseToken,
                                        *payload, kSyncSchemaVersion, newRequestId()};
      HttpPullPullUploadResponse answer = co_await api_->syncUpload(std::move(request));
      if (answer.workspaceId && *answer.workspaceId != scopeId) {
        logger().error("Sync scope mismatch in upload response: expected " + scopeId + ", got " + *answer.workspaceId);
        throw std::runtime_error(kScopeMismatch);
      }
      uploaded = std::move(answer);
    } catch (const SyncProtocolTypeError&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      PhaseLines lines{"[HTTP SYNC] Deferring upload after transient database unavailability ",
                       "[HTTP SYNC] Upload failed: ", "[HTTP SYNC] Aborting upload after authorization denial "};
      const auto handled = co_await handlePhaseFailure(failure, isPersonal, scopeId, std::move(lines));
      if (handled.transientDatabaseUnavailable || handled.accessDenied) co_return std::nullopt;
      std::rethrow_exception(failure);
    }
  }
  logger().trace("[SYNC][NET] upload_succeeded " + scope + " applied_local=" +
                 std::to_string(uploaded->appliedLocalChanges) + " new_cursor=" + uploaded->cursorAfter);

  if (!downloadCursorAfter.empty()) co_await with_.bloc->setHttpSyncCursor(nodeId(), scopeId, downloadCursorAfter);
  if (!uploaded->cursorAfter.empty()) {
    const std::string next = payloadCursor ? maxEncodedCursor(state.uploadCursor, *payloadCursor) : state.uploadCursor;
    co_await with_.bloc->setHttpUploadCursor(nodeId(), scopeId, next);
  }
  const std::int64_t total = remoteApplied + uploaded->appliedLocalChanges;
  logger().trace("[SYNC][NET] change_summary remote_applied=" + std::to_string(remoteApplied) +
                 " local_applied=" + std::to_string(uploaded->appliedLocalChanges) + " total=" + std::to_string(total));
  sendSyncEvent(total, isPersonal, completesFullCycle);
  upload_leases_.erase(scopeId);
  co_return total;
}

Task<NetworkSync::PullPullErrorHandlingResult> NetworkSync::handlePhaseFailure(std::exception_ptr failure,
                                                                               bool isPersonal, std::string scopeId,
                                                                               PhaseLines lines) {
  const auto handled = co_await handlePullPullError(failure, isPersonal, scopeId);
  const std::string scope = scopeText(scopeId, isPersonal);
  if (handled.transientDatabaseUnavailable) {
    logger().warning(lines.deferring + scope);
    co_return handled;
  }
  logger().error(lines.failed + syncFailureText(failure));
  if (handled.accessDenied) logger().warning(lines.denied + scope);
  co_return handled;
}

Task<bool> NetworkSync::ensureHandshakeForScopePass(std::string scopeId, bool isPersonal) {
  std::exception_ptr failure;
  try {
    co_await handshake_.ensureHandshake(scopeId);
  } catch (const SyncProtocolTypeError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  const auto handled = co_await handlePullPullError(failure, isPersonal, scopeId);
  if (handled.transientDatabaseUnavailable) {
    logger().warning("[HTTP SYNC] Deferring " + passKind(isPersonal) + " after transient database unavailability " +
                     scopeText(scopeId, isPersonal));
    co_return false;
  }
  std::rethrow_exception(failure);
}

Task<NetworkSync::PullPullErrorHandlingResult> NetworkSync::handlePullPullError(std::exception_ptr error,
                                                                                bool isPersonal, std::string scopeId) {
  const auto body = parseSyncErrorResponse(error, [this](const std::string& line) { logger().debug(line); });
  const std::string text = syncFailureText(error);
  const std::optional<int> status = syncFailureStatus(error, R"((?:HTTP|Exception:|ApiException:) (\d{3}))");
  const std::optional<std::string> code = body ? std::optional(upper(body->machineCode)) : std::nullopt;
  const bool workspaceDenied = code == "WORKSPACE_ACCESS_DENIED";
  const bool transient = status == 503 && code == "DB_CONNECTION_TRANSIENT";
  const bool compaction = code == "CURSOR_COMPACTION_REQUIRED" || (body && body->cursorResetRequired);
  const std::string scope = scopeText(scopeId, isPersonal);

  if (body && body->retryAfter) {
    scope_backoff_until_[scopeId] = with_.clock->now() + std::chrono::seconds(*body->retryAfter);
    logger().warning("[HTTP SYNC] Server backoff signal: " + scope +
                     " retry_after=" + std::to_string(*body->retryAfter) + "s");
  }
  const bool requiresHandshake =
      code == "NODE_NOT_REGISTERED" || text.find("Node must perform handshake") != std::string::npos;

  if (status == 403 && workspaceDenied) {
    if (!body->retryAfter) scope_backoff_until_[scopeId] = with_.clock->now() + kAccessDeniedBackoff;
    const auto received = ownMachineCode(error);
    logger().warning("[HTTP SYNC] Sync scope access denied: " + scope +
                     " machine_code=" + (received ? *received : body->machineCode));
  } else if (requiresHandshake) {
    logger().warning("[HTTP SYNC] Server requires handshake (node not registered)");
  } else if (status == 409 && compaction) {
    logger().warning(body->cursorResetRequired
                         ? "[HTTP SYNC] 409 Conflict: cursor_reset_required=true, clearing state"
                         : "[HTTP SYNC] 409 Conflict: cursor compaction required, clearing state");
    co_await with_.bloc->clearHttpSyncState(nodeId(), scopeId);
  } else if (status == 409) {
    logger().warning("[HTTP SYNC] 409 Conflict without explicit reset signal; preserving cursor state");
  } else if (status == 403) {
    logger().error("[HTTP SYNC] 403 Forbidden: scope or node authorization failed");
  } else if (status == 413) {
    logger().warning("[HTTP SYNC] 413 Payload Too Large on upload");
  } else if (status == 422) {
    logger().error("[HTTP SYNC] 422 Unprocessable: invalid scope rows in payload");
  }
  logger().debug("[HTTP SYNC] Error handled: machine_code=" + (body ? body->machineCode : std::string("null")));
  co_return PullPullErrorHandlingResult{requiresHandshake, transient, workspaceDenied && status == 403};
}

Task<void> RecoveryNetworkSync::syncPersonalScope(std::string scopeId) {
  Action pass = [this, scopeId]() -> Task<void> {
    co_await assertHttpSyncAllowed();
    const std::vector<std::string> scopes = co_await resolveSyncScopeIds();
    if (scopeId.empty() || scopes.empty() || scopes.front() != scopeId)
      throw StateError("Recovery Personal sync scope changed.");
    co_await syncScopePass(scopeId, true);
  };
  co_await runSerializedSync(std::move(pass));
}

}  // namespace qv::sync::http
