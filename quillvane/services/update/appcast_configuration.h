// The update feed as the application reaches it: the configured appcast
// address with the client context. Built once at start-up; immutable.
#pragma once

#include <string>
#include <string_view>

namespace qv::update {

class AppcastConfiguration {
 public:
  explicit AppcastConfiguration(std::string_view appcastUrl);

  // The address every fetch of the feed uses.
  const std::string& feedUrl() const { return feed_url_; }

 private:
  std::string feed_url_;
};

}  // namespace qv::update
