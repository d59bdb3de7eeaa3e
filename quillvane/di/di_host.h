// What a session set-up takes from outside the session: where the
// configuration comes from, the clock that decides whether a token expired,
// the transport of the start-up token refresh, the live preference store and
// the frame the root screen paints. One per process, installed before the
// first set-up; an empty member takes the program's default.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/time/instant.h"
#include "base/http/http_message.h"
#include "quillvane/config/app_config.h"
#include "quillvane/services/profile/preference_store.h"

namespace qv {

class PersonalAuthorityReconstructionLifecycle;

// Sends one request and answers the response; the start-up refresh gives it
// its own time limit.
using HttpSend = std::function<Task<HttpResponse>(HttpRequest)>;

struct DiHost {
  // The device configuration; default: the bundle's assets and the process
  // environment (AppConfig::init).
  std::function<Task<AppConfig>()> loadConfiguration;
  // Applied to every configuration read, so a harness can aim the backend at
  // a loopback fake.
  std::optional<AppConfigBaseUrls> baseUrls;
  // Default: a new HTTP client per request, closed afterwards.
  HttpSend httpSend;
  // Default: the system clock. Must outlive every set-up.
  const Clock* clock = nullptr;
  // The live preference store; default: the store in the data root, opened
  // at the first set-up.
  std::shared_ptr<PreferenceStore> preferences;
  // Completes when the frame being drawn has ended; only asked once the UI
  // is mounted.
  std::function<Task<void>()> waitForEndOfFrame;
  // Stands in for the start-up authority gate: the personal-authority
  // lifecycle each signed-in session registers. None: no lifecycle.
  std::function<std::shared_ptr<PersonalAuthorityReconstructionLifecycle>()> authorityLifecycle;
};

// Registers a callback to run once, after the next frame has been drawn.
using PostFrameCallbackAdder = std::function<void(std::function<void()>)>;

// A waitForEndOfFrame over the window's frame hooks. It also completes after
// `limit` when no frame comes, since a hidden or minimised window draws none
// and a transition must not wait for it forever.
std::function<Task<void>()> endOfFrameWaiter(PostFrameCallbackAdder addPostFrameCallback,
                                             Duration limit = std::chrono::milliseconds(250));

// The configuration `config` with its data root moved to `dataRoot` and its
// three files directly inside it, everything else unchanged.
AppConfig rerootedConfiguration(const AppConfig& config, const std::filesystem::path& dataRoot);

}  // namespace qv
