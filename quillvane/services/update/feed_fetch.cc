#include "quillvane/services/update/feed_fetch.h"

#include <chrono>

#include "quillvane/services/update/appcast_document.h"
#include "quillvane/services/update/update_url.h"

namespace qv::update {

Task<std::string> fetchUpdateFeed(HttpClient& http, std::string feedUrl) {
  requireSecureUpdateUrl(feedUrl, "The update feed address");
  HttpRequest request("GET", feedUrl);
  request.timeout = std::chrono::seconds(30);
  request.maxBodyBytes = kMaxAppcastBytes;
  request.headers.set("Accept", "application/rss+xml, application/xml, text/xml");
  HttpResponse response = co_await http.send(std::move(request));
  if (response.status != 200) {
    throw UpdateFeedError("The update feed answered with status " + std::to_string(response.status) + ".");
  }
  co_return std::move(response.body);
}

}  // namespace qv::update
