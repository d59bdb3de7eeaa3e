// Builds the update alert that the root's "/" route puts around the tracker
// page: one controller per tracker page, all over the same device
// preferences, feed and capture runtime. "Turn off capture" goes to the
// session's CaptureSwitch when there is one and only logs otherwise; refused
// addresses are logged to the session logger, or standard error without one.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillvane/screens/update_alert/quillvane_update_alert.h"
#include "quillvane/screens/update_alert/update_alert_controller.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/update/appcast_configuration.h"
#include "quillvane/services/update/host_runtime_source.h"

namespace qv {

inline constexpr char kNoCaptureSwitchMessage[] =
    "Turn off capture: this session has no automated capture to switch off.";

struct UpdateAlertSources {
  std::string appcastUrl;
  std::optional<std::string> hostIntegrationActionUrlOverride;
  // The device preference store (one per process).
  std::shared_ptr<PreferenceStore> preferences;
  // Must outlive every alert built from these sources.
  update::HostRuntimeSource* runtime = nullptr;
  update::UrlOpener openUrl;
  // Standard output when empty.
  std::function<void(const std::string&)> writeRunSummary;
};

using UpdateAlertFactory = std::function<std::shared_ptr<update::QuillvaneUpdateAlertController>()>;

UpdateAlertFactory makeUpdateAlertFactory(UpdateAlertSources sources);

// The tracker route's screen: owns `page` and the started alert around it.
class UpdateAlertedPage : public Gtk::Bin {
 public:
  UpdateAlertedPage(std::shared_ptr<update::QuillvaneUpdateAlertController> controller,
                    std::unique_ptr<Gtk::Widget> page);
  ~UpdateAlertedPage() override;

  update::QuillvaneUpdateAlert& alert() { return *alert_; }
  Gtk::Widget& page() { return *page_; }

 private:
  std::unique_ptr<Gtk::Widget> page_;
  std::unique_ptr<update::QuillvaneUpdateAlert> alert_;
};

}  // namespace qv
