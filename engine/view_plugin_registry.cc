#include "engine/view_plugin_registry.h"

#include <utility>

namespace qv::engine {

GtkWindow* toplevelWindow(GtkWidget* widget) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  return GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

class ViewPluginRegistry::Registrar final : public PluginRegistrar {
 public:
  Registrar(ViewPluginRegistry& registry, std::string name) : registry_(registry), name_(std::move(name)) {}

  const std::string& pluginName() const override { return name_; }
  Messenger& messenger() override { return registry_.messenger_; }
  GtkWidget* view() override { return registry_.view_; }
  GtkWindow* window() override { return toplevelWindow(registry_.view_); }
  void addPlugin(std::unique_ptr<Plugin> plugin) override { registry_.plugins_.push_back(std::move(plugin)); }

 private:
  ViewPluginRegistry& registry_;
  std::string name_;
};

ViewPluginRegistry::ViewPluginRegistry(GtkWidget* view, Messenger& messenger) : view_(view), messenger_(messenger) {}

ViewPluginRegistry::~ViewPluginRegistry() {
  while (!plugins_.empty()) {
    plugins_.pop_back();
  }
}

PluginRegistrar* ViewPluginRegistry::registrarForPlugin(const std::string& name) {
  std::unique_ptr<Registrar>& registrar = registrars_[name];
  if (!registrar) {
    registrar = std::make_unique<Registrar>(*this, name);
  }
  return registrar.get();
}

// Registrars belong to the view; a release only ends the caller's use.
void ViewPluginRegistry::releaseRegistrar(PluginRegistrar*) {}

}  // namespace qv::engine
