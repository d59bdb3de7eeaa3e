// The handshake and reset of the HTTP transport: a node registers for a
// scope (first download cursor, sync period) and either side can ask to
// start the scope over. Stored state goes through the sync settings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "quillvane/app_version.h"
#include "quillvane/synchronization/http/sync_http_api.h"

namespace qv {
class AppLogger;
class SynchronizationBloc;
}  // namespace qv

namespace qv::sync::http {

// A server that answers reset_required again right after its own reset.
class SyncResetLoopError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpHandshakeResetSettings {
  std::string nodeId;
  // The application's version as its package reports it.
  std::string appVersion = kQuillvaneVersion;
  // Whether both active data-key lookups were given to the transport.
  bool activeDekLookups = false;
};

class HttpHandshakeReset {
 public:
  using UpdatePeriod = std::function<void(Duration)>;

  HttpHandshakeReset(HttpHandshakeResetSettings settings, std::shared_ptr<SyncHttpApi> api,
                     std::shared_ptr<SynchronizationBloc> bloc, std::shared_ptr<AppLogger> log,
                     UpdatePeriod updatePeriod);

  Task<void> ensureHandshake(std::string scopeId);
  // The server's reset token; none when it did not acknowledge.
  Task<std::optional<std::string>> requestServerReset(std::string scopeId, std::string reasonCode,
                                                      std::string reasonNotes);
  std::vector<std::string> syncCapabilities() const;

 private:
  Task<void> handshake(std::string scopeId, bool afterServerReset);
  Task<void> handshakeSteps(std::string scopeId, bool afterServerReset);
  bool nodeMissing(const std::exception_ptr& failure) const;

  HttpHandshakeResetSettings settings_;
  std::shared_ptr<SyncHttpApi> api_;
  std::shared_ptr<SynchronizationBloc> bloc_;
  std::shared_ptr<AppLogger> log_;
  UpdatePeriod update_period_;
  // Scopes inside a reset the server asked for.
  std::set<std::string> resetting_scopes_;
};

}  // namespace qv::sync::http
