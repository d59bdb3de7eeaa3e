// Asks the reach-out service whether a feedback campaign is open for this
// application: GET "/api/eligible" on the configured base (its scheme, host
// and port), with the application, platform, locale and sign-in state in the
// query. The base is https, or http to a loopback host, like the campaign
// addresses. Each instance owns its HTTP client and frees it with itself. The
// request has the backend client's connect and total time-outs; a time-out
// fails like any other transport error.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/reachout/reachout_campaign.h"

namespace qv {

class HttpClient;

// A failed eligibility request; the text names the status, `url` the request.
class ReachoutEligibilityError : public std::runtime_error {
 public:
  ReachoutEligibilityError(const std::string& message, std::string url)
      : std::runtime_error(message), url_(std::move(url)) {}
  const std::string& url() const { return url_; }

 private:
  std::string url_;
};

// The language of the system locale (the part before the first "_").
std::string applicationLocaleTag();

class ReachoutService {
 public:
  struct Options {
    std::string baseUrl;
    std::string locale = applicationLocaleTag();
    Duration connectTimeout = std::chrono::seconds(10);
    Duration requestTimeout = std::chrono::seconds(60);
  };

  explicit ReachoutService(Options options);
  ~ReachoutService();
  ReachoutService(const ReachoutService&) = delete;
  ReachoutService& operator=(const ReachoutService&) = delete;

  // `authState`: "logged_in", "anonymous" or "unknown". Throws
  // ReachoutEligibilityError, ReachoutCampaignFormatError or a transport
  // error. A campaign whose link may not be opened counts as none.
  Task<ReachoutEligibility> getEligibleCampaign(std::string authState);
  // The request's URL for the state.
  std::string eligibilityUrl(const std::string& authState) const;

 private:
  Options options_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace qv
