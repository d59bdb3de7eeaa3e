// The Multica section of the integrations page as widgets over its
// controller. The two text fields live as long as the section and keep
// their texts across every redraw; the rest is drawn again, once per turn of
// the loop, after each change. Every interactive element carries its stable
// key as widget name and accessible name. The token field's buffer is wiped
// when the section goes away.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "base/async/subscription.h"
#include "quillvane/screens/integrations/multica_section_controller.h"

namespace qv::multica {

class MulticaIntegrationConfiguration : public Gtk::Box {
 public:
  explicit MulticaIntegrationConfiguration(std::shared_ptr<MulticaIntegrationService> service);
  ~MulticaIntegrationConfiguration() override;

  MulticaSectionController& controller() { return *controller_; }

 private:
  void scheduleRedraw();
  void redraw();
  void workspaceSelectionCard(const MulticaConfiguration& configuration);
  void workspaceConfiguration(const MulticaWorkspaceConfiguration& workspace);
  void run(Task<void> task);

  std::shared_ptr<MulticaSectionController> controller_;
  Subscription subscription_;
  sigc::connection pending_redraw_;
  bool filling_ = false;
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Switch switch_;
  Gtk::Label disabled_;
  Gtk::Box form_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Entry server_url_;
  Gtk::Entry token_;
  Gtk::Box dynamic_{Gtk::ORIENTATION_VERTICAL, 6};
};

}  // namespace qv::multica
