#include "plugins/url_launcher/url_launcher_plugin.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

#include "plugins/url_launcher/url_launcher.h"

namespace qv::plugins::url_launcher {
namespace {

constexpr char kChannelName[] = "quillvane/url_launcher";

std::string refusal(std::string_view url) {
  return "The URL \"" + std::string(url) + "\" cannot be opened: only absolute http, https and mailto URLs are allowed.";
}

// Starts the default handler of the URL's scheme without blocking the loop.
class DesktopUrlOpener final : public UrlOpener {
 public:
  bool hasHandler(const std::string& scheme) override {
    GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme.c_str());
    if (handler == nullptr) return false;
    g_object_unref(handler);
    return true;
  }

  void open(const std::string& url, GtkWindow* parent, Done done) override {
    GdkAppLaunchContext* context = nullptr;
    if (parent != nullptr) {
      context = gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(parent)));
      gdk_app_launch_context_set_screen(context, gtk_widget_get_screen(GTK_WIDGET(parent)));
    }
    g_app_info_launch_default_for_uri_async(url.c_str(), G_APP_LAUNCH_CONTEXT(context), nullptr, onLaunched,
                                            new Done(std::move(done)));
    if (context != nullptr) g_object_unref(context);
  }

 private:
  static void onLaunched(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
      (*done)(std::nullopt);
      return;
    }
    std::string message = error->message;
    g_error_free(error);
    (*done)(message);
  }
};

}  // namespace

std::string checkLaunchableUrl(std::string_view url) {
  // A URL never holds raw spaces or control characters; the parser lets them by.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw InvalidUrl(refusal(url));
  }
  std::string text(url);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_error_free(error);
    throw InvalidUrl(refusal(url));
  }
  std::string scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool has_host = host != nullptr && *host != '\0';
  g_uri_unref(uri);
  bool allowed = ((scheme == "http" || scheme == "https") && has_host) || scheme == "mailto";
  if (!allowed) throw InvalidUrl(refusal(url));
  return scheme;
}

std::unique_ptr<UrlOpener> makeDesktopUrlOpener() { return std::make_unique<DesktopUrlOpener>(); }

UrlLauncherPlugin::UrlLauncherPlugin(engine::PluginRegistrar& registrar, std::unique_ptr<UrlOpener> opener)
    : registrar_(registrar),
      opener_(std::move(opener)),
      channel_(registrar.messenger(), kChannelName, engine::ChannelSide::Platform) {
  channel_.setMethodCallHandler(
      [this](const engine::MethodCall& call, engine::MethodResponder responder) { handle(call, std::move(responder)); });
}

void UrlLauncherPlugin::handle(const engine::MethodCall& call, engine::MethodResponder responder) {
  if (call.method == "launch") {
    launch(call.arguments, std::move(responder));
  } else if (call.method == "canLaunch") {
    canLaunch(call.arguments, std::move(responder));
  } else {
    responder.notImplemented();
  }
}

void UrlLauncherPlugin::launch(const engine::Value& arguments, engine::MethodResponder responder) {
  if (!arguments.is_object() || !arguments.contains("url") || !arguments["url"].is_string()) {
    responder.error("InvalidArgument", "The argument \"url\" must be a string.");
    return;
  }
  std::string url = arguments["url"].get<std::string>();
  try {
    checkLaunchableUrl(url);
  } catch (const InvalidUrl& refused) {
    responder.error("InvalidUrl", refused.what(), engine::Value{{"url", url}});
    return;
  }
  auto shared = std::make_shared<engine::MethodResponder>(std::move(responder));
  opener_->open(url, registrar_.window(), [shared, url](std::optional<std::string> failure) {
    if (failure) {
      shared->error("LaunchFailed", "The URL \"" + url + "\" could not be opened: " + *failure,
                    engine::Value{{"url", url}});
    } else {
      shared->success();
    }
  });
}

void UrlLauncherPlugin::canLaunch(const engine::Value& arguments, engine::MethodResponder responder) {
  if (!arguments.is_object() || !arguments.contains("url") || !arguments["url"].is_string()) {
    responder.error("InvalidArgument", "The argument \"url\" must be a string.");
    return;
  }
  try {
    std::string scheme = checkLaunchableUrl(arguments["url"].get<std::string>());
    responder.success(opener_->hasHandler(scheme));
  } catch (const InvalidUrl&) {
    responder.success(false);
  }
}

}  // namespace qv::plugins::url_launcher

void url_launcher_plugin_register_with_registrar(qv::engine::PluginRegistrar* registrar) {
  using namespace qv::plugins::url_launcher;
  registrar->addPlugin(std::make_unique<UrlLauncherPlugin>(*registrar, makeDesktopUrlOpener()));
}
