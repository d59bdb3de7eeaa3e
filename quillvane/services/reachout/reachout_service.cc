#include "quillvane/services/reachout/reachout_service.h"

#include <glib.h>

#include <utility>

#include "base/http/http_client.h"

namespace qv {

namespace {

// Far above any campaign answer.
constexpr std::size_t kAnswerLimit = std::size_t{256} << 10;

std::string escaped(const std::string& text) {
  gchar* value = g_uri_escape_string(text.c_str(), nullptr, false);
  std::string result = value;
  g_free(value);
  return result;
}

}  // namespace

std::string applicationLocaleTag() {
  const gchar* const* names = g_get_language_names();
  std::string locale = (names != nullptr && names[0] != nullptr) ? names[0] : "en";
  return locale.substr(0, locale.find('_'));
}

ReachoutService::ReachoutService(Options options)
    : options_(std::move(options)), http_(std::make_shared<HttpClient>()) {}

ReachoutService::~ReachoutService() = default;

std::string ReachoutService::eligibilityUrl(const std::string& authState) const {
  GError* error = nullptr;
  GUri* base = g_uri_parse(options_.baseUrl.c_str(), G_URI_FLAGS_NONE, &error);
  if (base == nullptr) {
    const std::string why = error != nullptr ? error->message : "invalid URI";
    g_clear_error(&error);
    throw ReachoutEligibilityError("Reach-out base URL is not valid: " + why, options_.baseUrl);
  }
  // The same rule as for the campaign addresses it answers with.
  if (!isUsableCampaignUrl(options_.baseUrl)) {
    g_uri_unref(base);
    throw ReachoutEligibilityError("Reach-out base URL must use https.", options_.baseUrl);
  }
  const std::string query = "app=desktop&app_version=unknown&platform=linux&locale=" + escaped(options_.locale) +
                            "&auth_state=" + escaped(authState);
  gchar* joined = g_uri_join(G_URI_FLAGS_ENCODED, g_uri_get_scheme(base), g_uri_get_userinfo(base),
                             g_uri_get_host(base), g_uri_get_port(base), "/api/eligible", query.c_str(), nullptr);
  std::string url = joined;
  g_free(joined);
  g_uri_unref(base);
  return url;
}

Task<ReachoutEligibility> ReachoutService::getEligibleCampaign(std::string authState) {
  const std::string url = eligibilityUrl(authState);
  HttpRequest request("GET", url);
  request.headers.set("accept", "application/json");
  request.headers.set("user-agent", "QuillVane/unknown (linux)");
  request.connectTimeout = options_.connectTimeout;
  request.timeout = options_.requestTimeout;
  request.maxBodyBytes = kAnswerLimit;
  // The client stays alive while its request runs, even past this service.
  std::shared_ptr<HttpClient> http = http_;
  const HttpResponse response = co_await http->send(std::move(request));
  if (!g_utf8_validate_len(response.body.data(), response.body.size(), nullptr)) {
    throw ReachoutEligibilityError("Reach-out eligibility answer is not valid UTF-8.", url);
  }
  if (response.status < 200 || response.status > 299) {
    throw ReachoutEligibilityError("Reach-out eligibility failed with status " + std::to_string(response.status), url);
  }
  const auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (!body.is_object()) throw ReachoutEligibilityError("Reach-out eligibility answer is not a JSON object.", url);
  const auto eligible = body.find("eligible");
  const auto campaign = body.find("campaign");
  if (eligible == body.end() || !eligible->is_boolean() || !eligible->get<bool>() || campaign == body.end() ||
      !campaign->is_object()) {
    co_return kNoReachoutCampaign;
  }
  ReachoutCampaign offered = ReachoutCampaign::fromJson(*campaign);
  if (!isUsableCampaignUrl(offered.url)) co_return kNoReachoutCampaign;
  co_return ReachoutEligibility{std::move(offered)};
}

}  // namespace qv
