// A feedback campaign the reach-out service offers this application, and
// the answer of an eligibility request (a campaign, or nothing to show).
// A campaign whose link is neither https nor plain http to a loopback host
// is never offered: no dialog, no about entry, nothing opened.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace qv {

class ReachoutCampaignFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ReachoutCampaign {
  std::string slug;
  std::string title;
  // The empty text when the service sends none.
  std::string description;
  // The link as sent, checked to be an absolute URI.
  std::string url;

  // "slug", "title" and "url" texts ("url" a valid absolute URI),
  // "description" a text, null or absent; others ignored. Throws
  // ReachoutCampaignFormatError otherwise.
  static ReachoutCampaign fromJson(const nlohmann::json& object);
  friend bool operator==(const ReachoutCampaign&, const ReachoutCampaign&) = default;
};

// https anywhere, or http to a loopback host.
bool isUsableCampaignUrl(const std::string& url);

struct ReachoutEligibility {
  std::optional<ReachoutCampaign> campaign;
};

inline const ReachoutEligibility kNoReachoutCampaign{};

}  // namespace qv
