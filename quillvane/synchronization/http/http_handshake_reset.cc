#include "quillvane/synchronization/http/http_handshake_reset.h"

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/synchronization/sync_update_required.h"
#include "quillvane/utils/app_logger.h"

namespace qv::sync::http {
namespace {

bool isTransientDatabase(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    return e.statusCode() == 503 && e.machineCode() == "DB_CONNECTION_TRANSIENT";
  } catch (...) {
  }
  return false;
}

}  // namespace

HttpHandshakeReset::HttpHandshakeReset(HttpHandshakeResetSettings settings, std::shared_ptr<SyncHttpApi> api,
                                       std::shared_ptr<SynchronizationBloc> bloc, std::shared_ptr<AppLogger> log,
                                       UpdatePeriod updatePeriod)
    : settings_(std::move(settings)),
      api_(std::move(api)),
      bloc_(std::move(bloc)),
      log_(std::move(log)),
      update_period_(std::move(updatePeriod)) {}

std::vector<std::string> HttpHandshakeReset::syncCapabilities() const {
  std::vector<std::string> capabilities{kCapabilityHttpSync};
  if (settings_.activeDekLookups) capabilities.emplace_back(kCapabilityActiveDekRotation);
  return capabilities;
}

Task<void> HttpHandshakeReset::ensureHandshake(std::string scopeId) { co_await handshake(std::move(scopeId), false); }

Task<void> HttpHandshakeReset::handshake(std::string scopeId, bool afterServerReset) {
  std::exception_ptr failure;
  try {
    co_await handshakeSteps(scopeId, afterServerReset);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (isTransientDatabase(failure))
    log_->warning("HTTP sync handshake deferred after transient database unavailability");
  else
    log_->error("HTTP sync handshake failed: " + syncFailureText(failure));
  std::rethrow_exception(failure);
}

Task<void> HttpHandshakeReset::handshakeSteps(std::string scopeId, bool afterServerReset) {
  HttpSyncHandshakeRequest request{scopeId, settings_.nodeId, kSyncSchemaVersion, settings_.appVersion,
                                   syncCapabilities(), std::nullopt};
  const HttpSyncHandshakeResponse answer = co_await api_->syncHandshake(request.withRequestId(newRequestId()));

  if (answer.workspaceId && *answer.workspaceId != scopeId) {
    log_->error("Sync scope mismatch in handshake response: expected " + scopeId + ", got " + *answer.workspaceId);
    throw std::runtime_error("SCOPE_MISMATCH: Sync scope identity changed mid-session");
  }
  if (answer.schemaVersion && *answer.schemaVersion != kSyncSchemaVersion) {
    const std::string server = std::to_string(*answer.schemaVersion);
    const std::string client = std::to_string(kSyncSchemaVersion);
    log_->error("Schema version mismatch in handshake: client=" + client + ", server=" + server);
    if (*answer.schemaVersion > kSyncSchemaVersion)
      throw SyncUpdateRequiredException(SyncEventSource::network, *answer.schemaVersion);
    throw std::runtime_error("SCHEMA_MISMATCH: Server expects schema " + server + ", client has " + client);
  }
  if (answer.resetRequired) {
    // Asked again right after the reset it asked for: the server will never
    // settle, so the pass fails instead of resetting for ever.
    if (afterServerReset)
      throw SyncResetLoopError("Server kept signalling reset_required after a reset of scope " + scopeId + ".");
    // The registration before that reset: the reset follows, nothing to keep.
    if (resetting_scopes_.contains(scopeId)) co_return;
    log_->warning("[HTTP SYNC] Server signaled reset_required=true, initiating bilateral reset");
    co_await bloc_->clearHttpSyncState(settings_.nodeId, scopeId);
    resetting_scopes_.insert(scopeId);
    std::exception_ptr resetFailure;
    try {
      const auto token = co_await requestServerReset(scopeId, kResetReasonServerRequested, kResetNotesServerRequested);
      log_->info(std::string("[HTTP SYNC] Server reset acknowledged, token: ") + (token ? "present" : "none"));
    } catch (...) {
      resetFailure = std::current_exception();
    }
    resetting_scopes_.erase(scopeId);
    if (resetFailure)
      log_->error("[HTTP SYNC] Failed to call reset endpoint after server signal: " + syncFailureText(resetFailure));
    log_->info("[HTTP SYNC] Re-running handshake to get cursor 0");
    co_await handshakeSteps(scopeId, true);
    co_return;
  }
  if (!answer.cursor.empty()) co_await bloc_->setHttpSyncCursor(settings_.nodeId, scopeId, answer.cursor);
  // A negative period would reach the timer as nonsense; it is ignored.
  if (answer.syncIntervalSeconds && *answer.syncIntervalSeconds >= 0) {
    const Duration period = std::chrono::seconds(*answer.syncIntervalSeconds);
    co_await bloc_->setHttpSyncInterval(settings_.nodeId, scopeId, period);
    if (update_period_) update_period_(period);
  }
}

Task<std::optional<std::string>> HttpHandshakeReset::requestServerReset(std::string scopeId, std::string reasonCode,
                                                                        std::string reasonNotes) {
  co_await bloc_->assertHttpSyncAllowed();
  if (!co_await bloc_->hasHttpSyncState(settings_.nodeId, scopeId)) {
    log_->info("[HTTP SYNC] No handshake state found before reset, performing handshake");
    co_await ensureHandshake(scopeId);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::exception_ptr failure;
    std::optional<HttpSyncResetResponse> answer;
    HttpSyncResetRequest request{scopeId, settings_.nodeId, reasonCode, newRequestId(), reasonNotes};
    try {
      answer = co_await api_->syncReset(std::move(request));
    } catch (const SyncProtocolTypeError&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    if (answer) {
      if (!answer->resetAcknowledged) {
        log_->warning("[HTTP SYNC] Reset not acknowledged by server");
        co_return std::nullopt;
      }
      // The token goes to the caller, never into a log line.
      log_->info(std::string("[HTTP SYNC] Reset acknowledged by server. Token: ") +
                 (answer->resetToken.empty() ? "none" : "present"));
      co_await bloc_->clearHttpSyncState(settings_.nodeId, scopeId);
      co_return answer->resetToken;
    }
    if (attempt == 0 && nodeMissing(failure)) {
      log_->warning(
          "[HTTP SYNC] Reset failed because node is not registered; re-running handshake before retrying");
      co_await bloc_->clearHttpSyncState(settings_.nodeId, scopeId);
      co_await ensureHandshake(scopeId);
      continue;
    }
    log_->error("[HTTP SYNC] Reset request failed: " + syncFailureText(failure));
    std::rethrow_exception(failure);
  }
  throw std::logic_error("reset attempts exhausted");
}

bool HttpHandshakeReset::nodeMissing(const std::exception_ptr& failure) const {
  const auto body = parseSyncErrorResponse(failure, [this](const std::string& line) { log_->debug(line); });
  const std::string text = syncFailureText(failure);
  std::optional<std::string> ownCode;
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    ownCode = e.machineCode();
  } catch (...) {
  }
  const auto codeIs = [&](const char* code) { return ownCode == code || (body && body->machineCode == code); };
  return syncFailureStatus(failure, R"(HTTP (\d{3}))") == 404 || codeIs("NODE_NOT_FOUND") ||
         codeIs("NODE_NOT_REGISTERED") || text.find("Node must perform handshake") != std::string::npos;
}

}  // namespace qv::sync::http
