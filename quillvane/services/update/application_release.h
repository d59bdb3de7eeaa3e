// The application's own releases in the update feed: RSS items whose
// enclosure carries the release's "version" (and optionally "os") in the
// application's appcast namespace. The newest Linux item with a usable
// listing address is the one a checker offers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillvane/services/update/appcast_document.h"
#include "quillvane/services/update/semantic_version.h"

namespace qv::update {

struct ApplicationRelease {
  SemanticVersion version;
  std::string listingUrl;  // https (http only on loopback)
  std::optional<std::string> title;
  std::optional<std::string> releaseNotes;
};

// The newest valid release of the feed for Linux, or none. Items without a
// semantic version, for another system, or whose listing address is not
// secure are skipped. Throws AppcastFormatError for text that is not XML.
std::optional<ApplicationRelease> newestApplicationRelease(std::string_view feed,
                                                           std::string_view namespaceUri = kQuillvaneAppcastNamespace);

}  // namespace qv::update
