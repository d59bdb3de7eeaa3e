#include "runner/generated_plugin_registrant.h"

#include "plugins/file_chooser/file_chooser_plugin.h"
#include "plugins/screen_info/screen_info_plugin.h"
#include "plugins/secure_storage/secure_storage_plugin.h"
#include "plugins/tray/tray_plugin.h"
#include "plugins/url_launcher/url_launcher_plugin.h"
#include "plugins/window_manager/window_manager_plugin.h"

void fl_register_plugins(qv::engine::PluginRegistry* registry) {
  qv::engine::PluginRegistrar* file_chooser = registry->registrarForPlugin("FileChooserPlugin");
  file_chooser_plugin_register_with_registrar(file_chooser);
  qv::engine::PluginRegistrar* secure_storage = registry->registrarForPlugin("SecureStoragePlugin");
  secure_storage_plugin_register_with_registrar(secure_storage);
  qv::engine::PluginRegistrar* screen_info = registry->registrarForPlugin("ScreenInfoPlugin");
  screen_info_plugin_register_with_registrar(screen_info);
  qv::engine::PluginRegistrar* tray = registry->registrarForPlugin("TrayPlugin");
  tray_plugin_register_with_registrar(tray);
  qv::engine::PluginRegistrar* url_launcher = registry->registrarForPlugin("UrlLauncherPlugin");
  url_launcher_plugin_register_with_registrar(url_launcher);
  qv::engine::PluginRegistrar* window_manager = registry->registrarForPlugin("WindowManagerPlugin");
  window_manager_plugin_register_with_registrar(window_manager);

  for (qv::engine::PluginRegistrar* registrar :
       {file_chooser, secure_storage, screen_info, tray, url_launcher, window_manager}) {
    registry->releaseRegistrar(registrar);
  }
}
