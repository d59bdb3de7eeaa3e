// The read-only document that tells an automated tester what state the
// running application is in: session, profile, paths, identity, credentials,
// tracking, navigation, access, sync and encryption, members in a fixed order.
// The readings come from the caller (the service container) as plain values
// and callbacks; an observation that starts or ends during a session
// transition fails with SessionTransitionObservationError instead of mixing
// two sessions.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "base/time/instant.h"

namespace qv {

// The state error of an observation that met a session transition.
class SessionTransitionObservationError : public std::logic_error {
 public:
  SessionTransitionObservationError() : std::logic_error("session_transition") {}
};

// The session record as read at one moment.
struct RuntimeSessionView {
  int generation = 0;
  // The container set-up ran to its end.
  bool ready = false;
  bool transitioning = false;
  bool authenticated = false;
  std::string phase;
  // "<phase>: <error type>" of the last failed transition.
  std::optional<std::string> transitionFailure;
  std::optional<std::string> attachedProfileId;
  std::optional<std::string> canonicalPrincipalId;
};

// What the observation reads from the session's services, resolved once per
// observation. A Task reading that is credential-dependent may fail without
// failing the observation (its failure type is listed under "unavailable").
// An empty reading means the session has no such service: the value is null
// and listed under "unavailable" as ServiceNotRegisteredError.
struct RuntimeInspectionReadings {
  std::string databasePath;
  std::string metaDatabasePath;
  // The user the user state holder holds; none when it holds none.
  struct User {
    std::string localSystemUserId;
    std::optional<std::string> authoritativeCanonicalId;
  };
  std::optional<User> user;
  bool profileScopedSecureStorage = false;
  std::optional<std::string> secureStorageProfileId;
  std::function<bool()> captureEnabled;

  std::function<Task<bool>()> localSetupComplete;  // credential-dependent
  std::function<Task<bool>()> httpEnabled;
  std::function<Task<bool>()> httpActive;  // credential-dependent
  std::function<Task<std::optional<std::string>>()> filesystemRoot;
  std::function<Task<bool>()> secureBookmarkPresent;
  std::function<Task<bool>()> encryptionEnabled;  // credential-dependent
  std::function<Task<bool>()> encryptionPreferenceEnabled;
  std::function<Task<bool>()> encryptionForced;
};

struct RuntimeInspectionSources {
  std::function<RuntimeSessionView()> session;
  // Resolves the session's services; its failure fails the observation.
  std::function<RuntimeInspectionReadings()> resolve;
  // QaNavigationObserver::snapshot of the process's observer.
  std::function<nlohmann::ordered_json()> navigation;
  // None reads the current scheduler's time.
  std::function<Instant()> now;
};

// The document, or SessionTransitionObservationError, or the failure of a
// reading that is not credential-dependent.
Task<nlohmann::ordered_json> readQaRuntimeSnapshot(RuntimeInspectionSources sources);

// The name of an error's type as the snapshot and the socket report it: the
// unqualified class name ("TimeoutError", "runtime_error").
std::string inspectionFailureTypeName(std::exception_ptr error);

}  // namespace qv
