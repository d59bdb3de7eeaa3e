#include "quillvane/integrations/atlassian/jira_authenticator.h"

#include <glib.h>

#include <exception>
#include <stdexcept>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/errors.h"
#include "base/http/loopback_host.h"
#include "quillvane/integrations/atlassian/integration_exceptions.h"
#include "quillvane/integrations/atlassian/jira_urls.h"
#include "quillvane/integrations/atlassian/loopback_receiver.h"
#include "quillvane/integrations/integration_text.h"
#include "quillvane/synchronization/filesystem/stored_symmetric_key.h"

namespace qv::jira {

namespace {

constexpr char kDetached[] = "Jira authentication session detached";

std::string query(const std::vector<std::pair<std::string, std::string>>& parameters) {
  std::string text;
  for (const auto& [name, value] : parameters) {
    if (!text.empty()) text += '&';
    text += integrations::uriComponent(name) + "=" + integrations::uriComponent(value);
  }
  return text;
}

// The attempt's two one-shot outcomes: the accepted redirect, or a failure.
struct Attempt {
  Completer<CallbackParameters> callback;
  Completer<CallbackParameters> failure;
  std::vector<std::shared_ptr<LoopbackReceiver>> receivers;
};

Task<void> closeReceivers(std::shared_ptr<Attempt> attempt) {
  for (auto& receiver : attempt->receivers) {
    try {
      co_await receiver->close();
    } catch (...) {
    }
  }
}

std::string parameter(const CallbackParameters& parameters, const char* name) {
  auto found = parameters.find(name);
  return found == parameters.end() ? "" : found->second;
}

}  // namespace

Task<void> ActiveLoopbackBinding::close() {
  if (closed_) co_return co_await closed_->future();
  closed_.emplace();
  Completer<void> done = *closed_;
  try {
    co_await close_action_();
    done.complete();
  } catch (...) {
    done.fail(std::current_exception());
    throw;
  }
}

Task<void> ActiveLoopbackBinding::cancel(std::string reason) {
  cancel_action_(std::move(reason));
  co_await close();
}

JiraAuthenticator::JiraAuthenticator(std::shared_ptr<JiraHttpChannel> http, JiraAuthConfig config,
                                     std::shared_ptr<AppLogger> log, BrowserLauncher browser,
                                     Duration callbackTimeout)
    : http_(std::move(http)),
      config_(std::move(config)),
      log_(std::move(log)),
      browser_(std::move(browser)),
      callback_timeout_(callbackTimeout) {}

std::map<int, std::shared_ptr<ActiveLoopbackBinding>>& JiraAuthenticator::activeLoopbackBindings() {
  static std::map<int, std::shared_ptr<ActiveLoopbackBinding>> bindings;
  return bindings;
}

void JiraAuthenticator::checkDetached() const {
  if (detached_) throw JiraStateError(kDetached);
}

JiraAuthenticator::Redirect JiraAuthenticator::parseRedirect() const {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(config_.redirectUri.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_error_free(error);
    throw IntegrationAuthException("The Jira redirect URI is not a URL.");
  }
  Redirect redirect;
  redirect.path = g_uri_get_path(uri);
  if (redirect.path.empty()) redirect.path = "/";
  redirect.port = g_uri_get_port(uri);
  if (redirect.port < 0) redirect.port = std::string(g_uri_get_scheme(uri)) == "https" ? 443 : 80;
  g_uri_unref(uri);
  return redirect;
}

std::string JiraAuthenticator::consentUrl(const std::string& state) const {
  std::string scopes;
  for (const std::string& scope : config_.scopes) scopes += (scopes.empty() ? "" : " ") + scope;
  return originOf(authorizeUrl()) + "/authorize?" +
         query({{"audience", hostOfUrl(config_.baseUrl)},
                {"client_id", config_.clientId},
                {"scope", scopes},
                {"redirect_uri", config_.redirectUri},
                {"response_type", "code"},
                {"prompt", "consent"},
                {"state", state}});
}

std::string JiraAuthenticator::proxyUrl(const std::string& path,
                                        const std::vector<std::pair<std::string, std::string>>& parameters) const {
  const std::string scheme = isLoopbackHost(hostOfAuthority(config_.oauthProxyDomain)) ? "http" : "https";
  return scheme + "://" + config_.oauthProxyDomain + path + "?" + query(parameters);
}

Task<std::string> JiraAuthenticator::getAuthToken() {
  auto self = shared_from_this();
  checkDetached();
  const Redirect redirect = parseRedirect();
  const int port = redirect.port;
  const std::string state = folder::generateSymmetricKey(SystemClock::instance().now().millis()).key;

  auto& bindings = activeLoopbackBindings();
  if (auto stale = bindings.find(port); stale != bindings.end()) {
    log_->trace("[JIRA][OAUTH] cancelling stale loopback receiver on port " + std::to_string(port));
    std::shared_ptr<ActiveLoopbackBinding> older = stale->second;
    co_await older->cancel("OAuth flow was superseded by a newer Jira authentication attempt.");
    checkDetached();
  }

  auto attempt = std::make_shared<Attempt>();
  std::function<Task<void>()> closeAction = [attempt] { return closeReceivers(attempt); };
  std::function<void(std::string)> cancelAction = [attempt](std::string reason) {
    if (attempt->callback.isCompleted() || attempt->failure.isCompleted()) return;
    attempt->failure.fail(std::make_exception_ptr(IntegrationAuthException(reason)));
  };
  auto binding = std::make_shared<ActiveLoopbackBinding>(std::move(closeAction), std::move(cancelAction));
  bindings[port] = binding;
  binding_ = binding;

  std::exception_ptr failure;
  CallbackParameters callback;
  try {
    for (const auto& [address, family] : {std::pair{"127.0.0.1", "IPv4"}, std::pair{"::1", "IPv6"}}) {
      auto receiver = LoopbackReceiver::bind(address, port, redirect.path, state);
      log_->trace(std::string("[JIRA][OAUTH] loopback ") + family + (receiver ? " bound on port " : " bind failed on port ") +
                  std::to_string(port));
      if (receiver) attempt->receivers.push_back(std::move(receiver));
    }
    if (attempt->receivers.empty()) {
      log_->error("[JIRA][OAUTH] Failed to bind loopback receiver on port " + std::to_string(port));
      throw IntegrationAuthException("Failed to bind loopback receiver on port " + std::to_string(port));
    }
    const std::string url = consentUrl(state);
    log_->trace("[JIRA][OAUTH] launching browser to: " + url);
    bool launched = false;
    try {
      launched = co_await browser_(url);
    } catch (...) {
      launched = false;
    }
    checkDetached();
    if (!launched) throw IntegrationAuthException("Failed to launch browser for Jira OAuth");
    std::weak_ptr<Attempt> weak = attempt;
    for (auto& receiver : attempt->receivers) {
      receiver->serve(Scheduler::current(), [weak](CallbackParameters parameters) {
        auto held = weak.lock();
        if (held && !held->callback.isCompleted()) held->callback.complete(std::move(parameters));
      });
    }
    Task<AnyResult<CallbackParameters>> first = whenAny(attempt->callback.future(), attempt->failure.future());
    try {
      AnyResult<CallbackParameters> outcome = co_await withTimeout(std::move(first), callback_timeout_);
      callback = std::move(outcome.value);
    } catch (const TimeoutError&) {
      throw IntegrationAuthException("OAuth callback timed out after " +
                                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(callback_timeout_).count()) + "s");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await endAttempt(port, binding);
  if (failure) std::rethrow_exception(failure);
  checkDetached();

  const std::string error = parameter(callback, "error");
  if (!error.empty()) throw IntegrationAuthException(error);
  if (!callback.contains("code")) throw IntegrationAuthException("Failed to capture authorization code");
  if (parameter(callback, "state") != state) throw IntegrationAuthException("State mismatch. Possible CSRF attack.");
  co_return parameter(callback, "code");
}

Task<void> JiraAuthenticator::endAttempt(int port, std::shared_ptr<ActiveLoopbackBinding> binding) {
  try {
    co_await binding->close();
  } catch (...) {
  }
  auto& bindings = activeLoopbackBindings();
  if (auto found = bindings.find(port); found != bindings.end() && found->second == binding) bindings.erase(found);
  if (binding_ == binding) binding_.reset();
}

std::vector<std::pair<std::string, std::string>> JiraAuthenticator::exchangeParameters(const char* grantName,
                                                                                      const std::string& grant) const {
  std::vector<std::pair<std::string, std::string>> parameters = {
      {"redirect_url", config_.redirectUri}, {grantName, grant}, {"token_url", tokenUrl()}};
  for (const std::string& scope : config_.scopes) parameters.emplace_back("scopes", scope);
  return parameters;
}

Task<AccessTokenResponse> JiraAuthenticator::getAccessToken(std::string code) {
  const std::string url = proxyUrl(config_.oauthProxyTokenPath, exchangeParameters("code", code));
  co_return co_await exchange(url, "[JIRA][OAUTH] token exchange GET ", "[JIRA][OAUTH] token exchange failed ");
}

Task<AccessTokenResponse> JiraAuthenticator::getAccessTokenFromRefresh(std::string refreshToken) {
  const std::string url = proxyUrl(config_.oauthProxyRefreshPath, exchangeParameters("refresh_token", refreshToken));
  co_return co_await exchange(url, "[JIRA][OAUTH] refresh token GET ", "[JIRA][OAUTH] refresh failed ");
}

Task<AccessTokenResponse> JiraAuthenticator::exchange(std::string url, const char* traceLabel,
                                                      const char* failureLabel) {
  auto self = shared_from_this();
  log_->trace(traceLabel + url);
  checkDetached();
  HttpRequest request("GET", url);
  request.headers.set("Accept", "application/json");
  request.timeout = std::chrono::seconds(60);
  request.maxBodyBytes = 1 << 20;
  HttpResponse response = co_await http_->send(std::move(request));
  checkDetached();
  if (response.status != 200) {
    log_->trace(failureLabel + std::to_string(response.status) + ": " + response.body);
    throw IntegrationAuthException(response.body);
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::parse_error&) {
    throw std::invalid_argument("The Jira token exchange answered no JSON.");
  }
  if (!body.is_object()) throw std::invalid_argument("The Jira token exchange answered no JSON object.");
  co_return AccessTokenResponse::fromJson(body);
}

Task<void> JiraAuthenticator::cancelPendingAuthentication() {
  auto self = shared_from_this();
  detached_ = true;
  if (!binding_) co_return;
  std::shared_ptr<ActiveLoopbackBinding> binding = binding_;
  co_await binding->cancel("Jira authentication session detached.");
}

}  // namespace qv::jira
