#include "quillvane/services/reachout/reachout_campaign.h"

#include <glib.h>

#include "base/http/loopback_host.h"

namespace qv {

namespace {

std::string requiredText(const nlohmann::json& object, const char* member) {
  const auto found = object.find(member);
  if (found == object.end() || !found->is_string()) {
    throw ReachoutCampaignFormatError(std::string("Reach-out campaign has no text \"") + member + "\".");
  }
  return found->get<std::string>();
}

struct ParsedUri {
  std::string scheme;
  std::string host;
};

std::optional<ParsedUri> parseUri(const std::string& text) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  ParsedUri parsed;
  if (const char* scheme = g_uri_get_scheme(uri)) {
    gchar* lower = g_ascii_strdown(scheme, -1);
    parsed.scheme = lower;
    g_free(lower);
  }
  if (const char* host = g_uri_get_host(uri)) parsed.host = host;
  g_uri_unref(uri);
  return parsed;
}

}  // namespace

ReachoutCampaign ReachoutCampaign::fromJson(const nlohmann::json& object) {
  if (!object.is_object()) throw ReachoutCampaignFormatError("Reach-out campaign is not an object.");
  ReachoutCampaign campaign;
  campaign.slug = requiredText(object, "slug");
  campaign.title = requiredText(object, "title");
  campaign.url = requiredText(object, "url");
  if (!parseUri(campaign.url)) throw ReachoutCampaignFormatError("Reach-out campaign URL is not a valid URI.");
  const auto description = object.find("description");
  if (description != object.end() && !description->is_null()) {
    if (!description->is_string()) throw ReachoutCampaignFormatError("Reach-out campaign description is not a text.");
    campaign.description = description->get<std::string>();
  }
  return campaign;
}

bool isUsableCampaignUrl(const std::string& url) {
  const std::optional<ParsedUri> uri = parseUri(url);
  if (!uri || uri->host.empty()) return false;
  if (uri->scheme == "https") return true;
  return uri->scheme == "http" && isLoopbackHost(uri->host);
}

}  // namespace qv
