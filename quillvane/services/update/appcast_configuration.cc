#include "quillvane/services/update/appcast_configuration.h"

#include "quillvane/services/update/update_url.h"

namespace qv::update {

AppcastConfiguration::AppcastConfiguration(std::string_view appcastUrl)
    : feed_url_(appcastUrlWithClientContext(appcastUrl)) {}

}  // namespace qv::update
