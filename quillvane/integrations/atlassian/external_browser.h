// Opening a URL in the user's external browser (the desktop's default
// handler of its scheme), and the task-local mark of the flows a person
// started, the only ones allowed to open it for a sign-in.
#pragma once

#include <functional>
#include <string>

#include "base/async/context_map.h"
#include "base/async/task.h"

namespace qv::jira {

// True when the browser was started; false when the desktop refused.
using BrowserLauncher = std::function<Task<bool>(std::string url)>;

// The desktop's default handler, through GIO.
BrowserLauncher desktopBrowserLauncher();

// Bound to true by the account connection and the screens' Retry: a request
// that finds no token may then start a browser sign-in. Everywhere else it
// fails with "Jira sign-in required." instead of waiting on a browser.
inline const ContextKey<bool> kInteractiveJiraSignIn{"jira.interactiveSignIn"};

bool isInteractiveJiraSignIn();

}  // namespace qv::jira
