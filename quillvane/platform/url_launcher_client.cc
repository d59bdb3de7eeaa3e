#include "quillvane/platform/url_launcher_client.h"

#include <utility>

namespace qv::platform {
namespace {

// Built outside the coroutines: GCC 12 rejects braced JSON inside them.
engine::Value urlArguments(std::string url) { return {{"url", std::move(url)}}; }

}  // namespace

UrlLauncherClient::UrlLauncherClient(engine::Messenger& messenger) : channel_(messenger, "quillvane/url_launcher") {}

Task<void> UrlLauncherClient::launch(std::string url) {
  co_await channel_.invoke("launch", urlArguments(std::move(url)));
}

Task<bool> UrlLauncherClient::canLaunch(std::string url) {
  engine::Value result = co_await channel_.invoke("canLaunch", urlArguments(std::move(url)));
  co_return readResult("canLaunch", [&] { return result.get<bool>(); });
}

}  // namespace qv::platform
