// What a native plugin receives when it is registered on an engine view: the
// messenger for its channels, the view and its top-level window. A plugin
// hands its state to the registrar, which keeps it alive as long as the view.
#pragma once

#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "engine/channel.h"

namespace qv::engine {

class Plugin {
 public:
  virtual ~Plugin() = default;
};

class PluginRegistrar {
 public:
  virtual ~PluginRegistrar() = default;
  virtual const std::string& pluginName() const = 0;
  virtual Messenger& messenger() = 0;
  virtual GtkWidget* view() = 0;
  // The top-level window that holds the view (null before it is added to one).
  virtual GtkWindow* window() = 0;
  virtual void addPlugin(std::unique_ptr<Plugin> plugin) = 0;
};

// The registry side of the view: one registrar per plugin name.
class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;
  // The registry owns the registrar; the caller's reference is released with
  // releaseRegistrar, after which the registrar stays valid inside the view.
  virtual PluginRegistrar* registrarForPlugin(const std::string& name) = 0;
  virtual void releaseRegistrar(PluginRegistrar* registrar) = 0;
};

}  // namespace qv::engine
