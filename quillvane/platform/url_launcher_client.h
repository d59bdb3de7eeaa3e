// Opens web and mail links in the user's default handler, through the URL
// launcher plugin. Only absolute http, https and mailto URLs are opened;
// anything else throws PlatformException with the code "InvalidUrl".
#pragma once

#include <string>

#include "base/async/task.h"
#include "engine/channel.h"
#include "quillvane/platform/platform_channel.h"

namespace qv::platform {

inline constexpr char kInvalidUrl[] = "InvalidUrl";

class UrlLauncherClient {
 public:
  explicit UrlLauncherClient(engine::Messenger& messenger);

  Task<void> launch(std::string url);
  // False for URLs that launch() would refuse and for schemes without a handler.
  Task<bool> canLaunch(std::string url);

 private:
  PlatformChannel channel_;
};

}  // namespace qv::platform
