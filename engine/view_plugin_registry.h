// The plugin registry of one engine view: one registrar per plugin name, each
// bound to the view, its messenger and its top-level window. Plugin state
// handed to a registrar lives until the registry is destroyed and is released
// in the reverse order of its hand-over.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "engine/plugin_registrar.h"

namespace qv::engine {

// The top-level window that holds `widget`, or null while it is in none.
GtkWindow* toplevelWindow(GtkWidget* widget);

class ViewPluginRegistry final : public PluginRegistry {
 public:
  ViewPluginRegistry(GtkWidget* view, Messenger& messenger);
  ~ViewPluginRegistry() override;
  ViewPluginRegistry(const ViewPluginRegistry&) = delete;
  ViewPluginRegistry& operator=(const ViewPluginRegistry&) = delete;

  PluginRegistrar* registrarForPlugin(const std::string& name) override;
  void releaseRegistrar(PluginRegistrar* registrar) override;

 private:
  class Registrar;

  GtkWidget* view_;
  Messenger& messenger_;
  std::map<std::string, std::unique_ptr<Registrar>> registrars_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace qv::engine
