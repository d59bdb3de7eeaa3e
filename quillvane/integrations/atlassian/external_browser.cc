#include "quillvane/integrations/atlassian/external_browser.h"

#include <gio/gio.h>

#include <memory>

#include "base/async/completer.h"

namespace qv::jira {

namespace {

void onLaunched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Completer<bool>> done(static_cast<Completer<bool>*>(data));
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri_finish(result, &error) != FALSE;
  if (error != nullptr) g_error_free(error);
  done->complete(launched);
}

Task<bool> launchWithGio(std::string url) {
  auto done = std::make_unique<Completer<bool>>();
  Task<bool> launched = done->future();
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, onLaunched, done.release());
  co_return co_await std::move(launched);
}

}  // namespace

BrowserLauncher desktopBrowserLauncher() { return launchWithGio; }

bool isInteractiveJiraSignIn() { return currentValue(kInteractiveJiraSignIn).value_or(false); }

}  // namespace qv::jira
