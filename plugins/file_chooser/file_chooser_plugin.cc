// The file chooser plugin over the channel "quillvane/file_chooser": asks the
// user for a folder through the desktop's native chooser (the portal where
// there is one, GTK's own dialog otherwise), modal over the view's window.
// The call answers with the chosen path, or null when the user cancels.
//
// Method: getDirectoryPath {title?, initialDirectory?, confirmButtonText?}.
#include "plugins/file_chooser/file_chooser_plugin.h"

#include <gtk/gtk.h>

#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/channel.h"

namespace qv::plugins::file_chooser {
namespace {

using engine::MethodResponder;
using engine::Value;

constexpr char kChannelName[] = "quillvane/file_chooser";

class FileChooserPlugin;

// One open chooser, kept by the plugin until the user answers.
struct OpenChooser {
  FileChooserPlugin* plugin;
  GtkFileChooserNative* dialog;
  MethodResponder responder;
};

std::string optionalText(const Value& arguments, const char* name) {
  if (!arguments.is_object() || !arguments.contains(name) || arguments[name].is_null()) return {};
  if (!arguments[name].is_string()) throw std::invalid_argument(std::string("The argument \"") + name + "\" must be a string.");
  return arguments[name].get<std::string>();
}

class FileChooserPlugin final : public engine::Plugin {
 public:
  explicit FileChooserPlugin(engine::PluginRegistrar& registrar)
      : registrar_(registrar), channel_(registrar.messenger(), kChannelName, engine::ChannelSide::Platform) {
    channel_.setMethodCallHandler(
        [this](const engine::MethodCall& call, MethodResponder responder) { handle(call, std::move(responder)); });
  }

  ~FileChooserPlugin() override {
    // Open choosers are closed with the plugin; their callers get no answer.
    for (OpenChooser* chooser : open_) {
      g_signal_handlers_disconnect_by_data(chooser->dialog, chooser);
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser->dialog));
      g_object_unref(chooser->dialog);
      delete chooser;
    }
  }

 private:
  void handle(const engine::MethodCall& call, MethodResponder responder) {
    if (call.method != "getDirectoryPath") {
      responder.notImplemented();
      return;
    }
    std::string title;
    std::string initial_directory;
    std::string confirm_label;
    try {
      title = optionalText(call.arguments, "title");
      initial_directory = optionalText(call.arguments, "initialDirectory");
      confirm_label = optionalText(call.arguments, "confirmButtonText");
    } catch (const std::invalid_argument& refused) {
      responder.error("InvalidArgument", refused.what());
      return;
    }
    open(title, initial_directory, confirm_label, std::move(responder));
  }

  void open(const std::string& title, const std::string& initial_directory, const std::string& confirm_label,
            MethodResponder responder) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), registrar_.window(),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                    confirm_label.empty() ? nullptr : confirm_label.c_str(), nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (!initial_directory.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), initial_directory.c_str());
    auto* chooser = new OpenChooser{this, dialog, std::move(responder)};
    open_.push_back(chooser);
    g_signal_connect(dialog, "response", G_CALLBACK(onResponse), chooser);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  static void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* chooser = static_cast<OpenChooser*>(data);
    Value path = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (chosen != nullptr) {
        path = chosen;
        g_free(chosen);
      }
    }
    chooser->plugin->open_.remove(chooser);
    MethodResponder responder = std::move(chooser->responder);
    g_signal_handlers_disconnect_by_data(dialog, chooser);
    delete chooser;
    responder.success(std::move(path));
    g_object_unref(dialog);
  }

  engine::PluginRegistrar& registrar_;
  engine::MethodChannel channel_;
  std::list<OpenChooser*> open_;
};

}  // namespace
}  // namespace qv::plugins::file_chooser

void file_chooser_plugin_register_with_registrar(qv::engine::PluginRegistrar* registrar) {
  registrar->addPlugin(std::make_unique<qv::plugins::file_chooser::FileChooserPlugin>(*registrar));
}
