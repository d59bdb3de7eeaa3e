// The account operations of the Codex service: the browser sign-in, the
// status, the sign-out and the account's models.
#include <glib.h>

#include "base/async/combinators.h"
#include "base/async/errors.h"
#include "base/text/unicode_case.h"
#include "quillvane/services/ai/codex/codex_app_server_service.h"
#include "quillvane/services/ai/codex/codex_note_runtime_policy.h"

namespace qv::ai {

namespace {

using Kind = AiNoteGenerationFailureKind;

bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

Task<void> cancelLogin(std::shared_ptr<CodexAppServerSession> session, std::string loginId) {
  try {
    CodexJson params = CodexJson::object();
    params["loginId"] = loginId;
    co_await session->request("account/login/cancel", std::move(params));
  } catch (...) {
  }
}

Task<void> closeIgnoringErrors(std::shared_ptr<CodexAppServerSession> session) {
  try {
    co_await session->close();
  } catch (...) {
  }
}

}  // namespace

bool CodexAppServerService::isTrustedAuthUri(const std::string& uri) const {
  GError* error = nullptr;
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (parsed == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool trusted = scheme != nullptr && std::string(scheme) == "https" && g_uri_get_userinfo(parsed) == nullptr &&
                       (g_uri_get_port(parsed) == -1 || g_uri_get_port(parsed) == 443) && host != nullptr &&
                       (toLowerUnicode(host) == toLowerUnicode(options().factory.deployment.chatGptHost) ||
                        toLowerUnicode(host) == toLowerUnicode(options().factory.deployment.authHost));
  g_uri_unref(parsed);
  return trusted;
}

Task<void> CodexAppServerService::connect(std::string profileKey, std::function<bool()> isCurrent, OpenUrl openUrl) {
  if (isBlank(profileKey)) throw AiNoteGenerationException(Kind::invalidConfiguration);
  if (!isCurrent()) throw AiNoteGenerationException(Kind::signInRequired);
  std::shared_ptr<CodexAppServerSession> session = co_await this->session(profileKey);
  const CodexNoteRuntimePolicy policy(options().factory.deployment);
  std::exception_ptr refused;
  try {
    co_await policy.verify(*session);
  } catch (...) {
    refused = std::current_exception();
  }
  if (refused) {
    forgetSession(profileKey, session);
    co_await closeIgnoringErrors(session);
    stopObservingIfIdle();
    std::rethrow_exception(refused);
  }

  CodexJson account = CodexJson::object();
  try {
    account = co_await readAccount(session);
  } catch (const AiNoteGenerationException& failure) {
    if (failure.kind() != Kind::authentication) throw;
    setSignInRejected(profileKey, true);
  }
  if (!isProfileSession(profileKey, session)) throw AiNoteGenerationException(Kind::signInRequired);
  const bool chatGpt = isChatGptAccount(account);
  if (chatGpt && !isSignInRejected(profileKey)) {
    if (isCurrent()) co_return;
    co_await signOut(profileKey);
    throw AiNoteGenerationException(Kind::signInRequired);
  }

  if (isSignInRejected(profileKey) && chatGpt) co_await requestSafely(session, "account/logout", CodexJson::object());
  CodexJson loginParams = CodexJson::object();
  loginParams["type"] = "chatgpt";
  loginParams["useHostedLoginSuccessPage"] = false;
  const CodexJson login = co_await requestSafely(session, "account/login/start", std::move(loginParams));
  const auto loginMember = login.find("loginId");
  const bool hasLoginId = loginMember != login.end() && loginMember->is_string();
  const std::string loginId = hasLoginId ? loginMember->get<std::string>() : std::string();
  const auto urlMember = login.find("authUrl");
  const std::string url = urlMember != login.end() && urlMember->is_string() ? urlMember->get<std::string>() : "";
  // An untrusted URL never reaches the browser.
  if (!hasLoginId || url.empty() || !isTrustedAuthUri(url)) {
    if (hasLoginId) co_await cancelLogin(session, loginId);
    throw AiNoteGenerationException(Kind::authentication);
  }

  // Subscribed before the browser opens, so that no completion is missed.
  Completer<CodexJson> completion;
  const int listener = session->listen(
      {[completion, loginId](const CodexJson& notification) mutable {
         if (completion.isCompleted() || notification.value("method", CodexJson()) != "account/login/completed") return;
         const auto params = notification.find("params");
         if (params == notification.end() || !params->is_object()) return;
         if (params->value("loginId", CodexJson()) != loginId) return;
         completion.complete(notification);
       },
       [completion]() mutable {
         if (!completion.isCompleted()) completion.complete(CodexJson::object());
       }});

  std::exception_ptr failure;
  bool signedOut = false;
  try {
    if (!isCurrent()) throw AiNoteGenerationException(Kind::signInRequired);
    co_await openUrl(url);
    const CodexJson done = co_await withTimeout(completion.future(), options().loginWait);
    const auto params = done.find("params");
    if (params != done.end() && params->is_object() && params->value("success", CodexJson()) == true) {
      if (!isCurrent()) {
        signedOut = true;
        co_await signOut(profileKey);
        throw AiNoteGenerationException(Kind::signInRequired);
      }
      const CodexJson after = co_await readAccount(session);
      if (!isCurrent()) {
        co_await closeIgnoringErrors(session);
        throw AiNoteGenerationException(Kind::signInRequired);
      }
      if (isProfileSession(profileKey, session) && isChatGptAccount(after)) {
        setSignInRejected(profileKey, false);
        session->removeListener(listener);
        co_return;
      }
    }
    throw AiNoteGenerationException(Kind::authentication);
  } catch (const TimeoutError&) {
    failure = std::make_exception_ptr(AiNoteGenerationException(Kind::authentication));
  } catch (const AiNoteGenerationException&) {
    failure = std::current_exception();
  } catch (const CodexRpcFailure& error) {
    failure = std::make_exception_ptr(error.asGenerationException());
  } catch (...) {
    failure = std::make_exception_ptr(AiNoteGenerationException(Kind::authentication));
  }
  session->removeListener(listener);
  co_await cancelLogin(session, loginId);
  if (!signedOut && !isCurrent()) {
    try {
      co_await signOut(profileKey);
    } catch (...) {
    }
  }
  std::rethrow_exception(failure);
}

Task<bool> CodexAppServerService::isConnected(std::string profileKey) {
  if (isBlank(profileKey)) co_return false;
  if (auto failure = failureOf(profileKey)) throw *failure;
  if (isClosingOrClosed(profileKey) || isSignInRejected(profileKey)) co_return false;
  std::shared_ptr<CodexAppServerSession> session = co_await this->session(profileKey);
  CodexJson account;
  try {
    account = co_await readAccount(session);
  } catch (const AiNoteGenerationException& failure) {
    if (!isProfileSession(profileKey, session)) co_return false;
    if (failure.kind() != Kind::authentication) throw;
    authenticationFailed(profileKey, session);
    co_return false;
  }
  co_return isProfileSession(profileKey, session) && isChatGptAccount(account);
}

Task<void> CodexAppServerService::signOut(std::string profileKey) {
  co_await closeProfile(profileKey, true, true);
  setSignInRejected(profileKey, false);
}

Task<std::vector<CodexAppServerModel>> CodexAppServerService::listModels(std::string profileKey) {
  if (isBlank(profileKey)) throw AiNoteGenerationException(Kind::invalidConfiguration);
  std::shared_ptr<CodexAppServerSession> session = co_await this->session(profileKey);
  const CodexNoteRuntimePolicy policy(options().factory.deployment);
  std::exception_ptr failure;
  try {
    co_await policy.verify(*session);
    co_return co_await readCodexAppServerModels(session, false);
  } catch (const CodexRpcFailure& error) {
    failure = std::make_exception_ptr(error.asGenerationException());
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const AiNoteGenerationException& error) {
    if (error.kind() == Kind::authentication) authenticationFailed(profileKey, session);
  } catch (...) {
  }
  std::rethrow_exception(failure);
}

}  // namespace qv::ai
