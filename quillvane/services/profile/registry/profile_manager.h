// ProfileManager: the only writer of the local profile registry document in
// the device secure store. Every operation reads the whole document, derives
// a new registry and writes it back. All operations of every manager in the
// process run one after another on one shared chain, so two managers over the
// same store never lose each other's update; a failed operation does not
// block the ones after it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/profile/registry/local_profile_registry.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane/startup/startup_diagnostics.h"

namespace qv {

class ProfileManager {
 public:
  // Gives a fresh version-4 UUID in canonical lower-case form.
  using UuidGenerator = std::function<std::string()>;

  explicit ProfileManager(std::shared_ptr<SecureStorage> deviceStore, UuidGenerator uuidGenerator = {});

  // Errors: FormatError for a malformed document (left untouched), StateError
  // and ProfileArgumentError as named below, secure-store errors unchanged.
  Task<LocalProfileRegistry> load();
  // The principal's profile, created when it has none; keepSeparate also
  // records the principal as keeping its profile apart.
  Task<std::string> resolveOrCreateProfileId(std::string canonicalPrincipalId, bool keepSeparate = false);
  Task<std::string> ensureBootstrapProfileId();
  // The default local profile becomes the principal's; the registry then has
  // no bootstrap profile until ensureBootstrapProfileId makes a new one.
  Task<void> assignBootstrapProfileToPrincipal(std::string canonicalPrincipalId);
  Task<void> replaceEmptyMappingWithBootstrap(std::string canonicalPrincipalId, std::string expectedProfileId);
  Task<void> markActiveProfile(std::string profileId,
                               StartupDiagnostics::ProfileObserver onStartupProfileObservation = {});
  Task<void> clearActiveProfile();

 private:
  template <class F>
  static auto onChain(F body);

  // `storedText`, when given, receives the document as the store now holds it.
  Task<LocalProfileRegistry> loadUnchained(std::optional<std::string>* storedText = nullptr);
  Task<void> save(LocalProfileRegistry registry);
  std::string newProfileId();

  Task<std::string> resolveOrCreateStep(std::string principal, bool keepSeparate);
  Task<std::string> ensureBootstrapStep();
  Task<void> assignBootstrapStep(std::string principal);
  Task<void> replaceEmptyMappingStep(std::string principal, std::string expectedProfileId);
  Task<void> markActiveStep(std::string profileId, StartupDiagnostics::ProfileObserver observer);
  Task<void> clearActiveStep();

  std::shared_ptr<SecureStorage> device_store_;
  UuidGenerator uuid_generator_;
};

}  // namespace qv
