#include "quillvane/services/inspection/runtime_inspection_snapshot.h"

#include <unistd.h>

#include <typeinfo>
#include <utility>

#include "base/async/scheduler.h"
#include "base/text/type_name.h"
#include "base/time/iso8601.h"

namespace qv {

namespace {

using Json = nlohmann::ordered_json;

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

Json optionalText(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// The type name listed for a reading whose service the session does not have.
constexpr char kAbsentServiceType[] = "ServiceNotRegisteredError";

// Reads a value whose reading may fail for want of credentials: the failure
// is listed under its dotted name and the value becomes null.
Task<Json> observeCredentialDependentBoolean(const std::function<Task<bool>()>& reading, const std::string& name,
                                             Json& unavailable) {
  if (!reading) {
    unavailable[name] = kAbsentServiceType;
    co_return nullptr;
  }
  std::exception_ptr failure;
  bool value = false;
  try {
    Task<bool> read = reading();
    value = co_await std::move(read);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    unavailable[name] = inspectionFailureTypeName(failure);
    co_return nullptr;
  }
  co_return value;
}

// A reading that is not credential-dependent: its failure fails the
// observation, but a service that is absent is listed, never made up.
Task<Json> readBoolean(const std::function<Task<bool>()>& reading, const std::string& name, Json& unavailable) {
  if (!reading) {
    unavailable[name] = kAbsentServiceType;
    co_return nullptr;
  }
  Task<bool> read = reading();
  const bool value = co_await std::move(read);
  co_return value;
}

bool sessionChanged(const RuntimeSessionView& session, int generation) {
  return session.transitioning || !session.ready || session.generation != generation;
}

Json sessionObject(const RuntimeSessionView& started, const RuntimeSessionView& now) {
  Json session = Json::object();
  session["generation"] = started.generation;
  session["ready"] = true;
  session["transitioning"] = false;
  session["authenticated"] = now.authenticated;
  session["stage"] = (!now.ready || now.transitioning) ? Json(now.phase) : Json("ready");
  if (now.transitionFailure) {
    const std::string& failure = *now.transitionFailure;
    const auto colon = failure.rfind(':');
    session["failureType"] = trimmed(colon == std::string::npos ? failure : failure.substr(colon + 1));
  } else {
    session["failureType"] = nullptr;
  }
  return session;
}

Json identityObject(const RuntimeInspectionReadings& readings, const RuntimeSessionView& session) {
  Json identity = Json::object();
  if (!readings.user) {
    identity["localSystemUserId"] = nullptr;
  } else {
    identity["localSystemUserId"] = readings.user->localSystemUserId;
  }
  std::string canonical = readings.user && readings.user->authoritativeCanonicalId
                              ? trimmed(*readings.user->authoritativeCanonicalId)
                              : std::string();
  identity["canonicalSystemUserId"] = canonical.empty() ? optionalText(session.canonicalPrincipalId) : Json(canonical);
  return identity;
}

}  // namespace

std::string inspectionFailureTypeName(std::exception_ptr error) {
  std::string name = "unknown";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    name = demangledTypeName(typeid(e));
  } catch (...) {
  }
  const auto last = name.rfind("::");
  return last == std::string::npos ? name : name.substr(last + 2);
}

Task<Json> readQaRuntimeSnapshot(RuntimeInspectionSources sources) {
  const RuntimeSessionView started = sources.session();
  if (started.transitioning || !started.ready) throw SessionTransitionObservationError();
  const int generation = started.generation;

  const RuntimeInspectionReadings readings = sources.resolve();

  Json unavailable = Json::object();
  const Json localSetupComplete =
      co_await observeCredentialDependentBoolean(readings.localSetupComplete, "access.localSetupComplete", unavailable);
  const Json httpEnabled = co_await readBoolean(readings.httpEnabled, "sync.httpEnabled", unavailable);
  const Json httpActive = co_await observeCredentialDependentBoolean(readings.httpActive, "sync.httpActive", unavailable);
  Json filesystemRoot = nullptr;
  if (readings.filesystemRoot) {
    Task<std::optional<std::string>> rootReading = readings.filesystemRoot();
    const std::optional<std::string> root = co_await std::move(rootReading);
    filesystemRoot = optionalText(root);
  } else {
    unavailable["sync.filesystemRoot"] = kAbsentServiceType;
  }
  const Json secureBookmarkPresent =
      co_await readBoolean(readings.secureBookmarkPresent, "sync.secureBookmarkPresent", unavailable);
  const Json encryptionEnabled =
      co_await observeCredentialDependentBoolean(readings.encryptionEnabled, "encryption.enabled", unavailable);
  const Json persistentPreference =
      co_await readBoolean(readings.encryptionPreferenceEnabled, "encryption.persistentPreference", unavailable);
  const Json forced = co_await readBoolean(readings.encryptionForced, "encryption.forced", unavailable);
  Json captureEnabled = nullptr;
  if (readings.captureEnabled) {
    captureEnabled = readings.captureEnabled();
  } else {
    unavailable["tracking.captureEnabled"] = kAbsentServiceType;
  }

  const RuntimeSessionView now = sources.session();
  const Instant observedAt = sources.now ? sources.now() : Scheduler::current().now();

  Json document = Json::object();
  document["observedAt"] = formatIso8601Utc(observedAt);
  document["pid"] = static_cast<long long>(::getpid());
  document["session"] = sessionObject(started, now);
  document["profile"] = Json{{"id", optionalText(now.attachedProfileId)}};
  document["paths"] = Json{{"database", readings.databasePath}, {"metaDatabase", readings.metaDatabasePath}};
  document["identity"] = identityObject(readings, now);
  document["credentials"] =
      Json{{"provider", readings.profileScopedSecureStorage ? "profile_scoped_secure_storage" : "device_secure_storage"},
           {"profileId", readings.profileScopedSecureStorage ? optionalText(readings.secureStorageProfileId) : Json()}};
  document["tracking"] = Json{{"captureEnabled", captureEnabled}};
  document["navigation"] = sources.navigation ? sources.navigation() : Json::object();
  document["access"] = Json{{"localSetupComplete", localSetupComplete}};
  document["sync"] = Json{{"httpEnabled", httpEnabled},
                          {"httpActive", httpActive},
                          {"filesystemRoot", filesystemRoot},
                          {"secureBookmarkPresent", secureBookmarkPresent}};
  document["encryption"] =
      Json{{"enabled", encryptionEnabled}, {"persistentPreference", persistentPreference}, {"forced", forced}};
  document["unavailable"] = unavailable;

  if (sessionChanged(sources.session(), generation)) throw SessionTransitionObservationError();
  co_return document;
}

}  // namespace qv
