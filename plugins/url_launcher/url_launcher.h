// The URL launcher plugin over the channel "quillvane/url_launcher": opens
// absolute http, https and mailto URLs in the desktop's default handler and
// refuses every other URL before anything is started.
//
// Methods: launch {url} (errors "InvalidUrl", "LaunchFailed",
// "InvalidArgument"); canLaunch {url} → bool.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/channel.h"
#include "engine/plugin_registrar.h"

namespace qv::plugins::url_launcher {

// A text that is not an absolute http, https or mailto URL.
class InvalidUrl : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns the URL's scheme (lower case) when it may be opened; throws
// InvalidUrl otherwise.
std::string checkLaunchableUrl(std::string_view url);

// What actually opens a URL; the desktop one starts the default handler.
class UrlOpener {
 public:
  // Called once with no text on success, or with the reason it failed.
  using Done = std::function<void(std::optional<std::string> failure)>;

  virtual ~UrlOpener() = default;
  virtual bool hasHandler(const std::string& scheme) = 0;
  virtual void open(const std::string& url, GtkWindow* parent, Done done) = 0;
};

std::unique_ptr<UrlOpener> makeDesktopUrlOpener();

class UrlLauncherPlugin final : public engine::Plugin {
 public:
  UrlLauncherPlugin(engine::PluginRegistrar& registrar, std::unique_ptr<UrlOpener> opener);

 private:
  void handle(const engine::MethodCall& call, engine::MethodResponder responder);
  void launch(const engine::Value& arguments, engine::MethodResponder responder);
  void canLaunch(const engine::Value& arguments, engine::MethodResponder responder);

  engine::PluginRegistrar& registrar_;
  std::unique_ptr<UrlOpener> opener_;
  engine::MethodChannel channel_;
};

}  // namespace qv::plugins::url_launcher
