#include "quillvane/screens/integrations/multica_integration_configuration.h"

#include <utility>

#include "quillvane/screens/integrations/integration_widgets.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv::multica {

using integrations::checkRow;
using integrations::clearBox;
using integrations::CollapsibleSection;
using integrations::errorLabel;
using integrations::nameWidget;
using integrations::textLabel;

MulticaIntegrationConfiguration::MulticaIntegrationConfiguration(std::shared_ptr<MulticaIntegrationService> service)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), controller_(std::make_shared<MulticaSectionController>(std::move(service))) {
  set_name("multica-integration");
  controller_->showSnackBar = [this](std::string message) {
    showAppSnackBar(*this, SnackBarMessage{std::move(message), AppSnackBarSeverity::error, SnackBarQueue::kDisplayTime});
  };
  controller_->fieldsReplaced = [this] {
    filling_ = true;
    server_url_.set_text(controller_->serverUrl());
    token_.set_text(controller_->token());
    filling_ = false;
  };
  subscription_ = controller_->addListener([this] { scheduleRedraw(); });

  Gtk::Label& title = textLabel("Multica Integration", "qv-title-large");
  title.set_hexpand(true);
  header_.pack_start(title, Gtk::PACK_EXPAND_WIDGET);
  nameWidget(switch_, "multica-enabled");
  switch_.set_tooltip_text("Enable Multica integration");
  switch_.set_valign(Gtk::ALIGN_CENTER);
  switch_.property_active().signal_changed().connect([this] {
    if (filling_ || switch_.get_active() == controller_->enabled()) return;
    run(controller_->setEnabled(switch_.get_active()));
  });
  header_.pack_end(switch_, Gtk::PACK_SHRINK);
  pack_start(header_, Gtk::PACK_SHRINK);

  disabled_.set_text(kMulticaDisabledText);
  disabled_.set_xalign(0);
  nameWidget(disabled_, kMulticaDisabledText);
  pack_start(disabled_, Gtk::PACK_SHRINK);

  form_.pack_start(textLabel(kMulticaIntroText), Gtk::PACK_SHRINK);
  form_.pack_start(textLabel("Server URL"), Gtk::PACK_SHRINK);
  nameWidget(server_url_, "multica-server-url");
  server_url_.set_placeholder_text("Server URL");
  server_url_.signal_changed().connect([this] {
    if (!filling_) controller_->setServerUrl(server_url_.get_text());
  });
  form_.pack_start(server_url_, Gtk::PACK_SHRINK);
  form_.pack_start(textLabel("Personal access token"), Gtk::PACK_SHRINK);
  nameWidget(token_, "multica-personal-access-token");
  token_.set_placeholder_text("Personal access token");
  token_.set_visibility(false);
  token_.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  token_.signal_changed().connect([this] {
    if (!filling_) controller_->setToken(token_.get_text());
  });
  form_.pack_start(token_, Gtk::PACK_SHRINK);
  form_.pack_start(dynamic_, Gtk::PACK_SHRINK);
  pack_start(form_, Gtk::PACK_SHRINK);
  show_all_children();
  // Only redraw() decides whether these show, whatever shows the page.
  disabled_.set_no_show_all(true);
  form_.set_no_show_all(true);
  redraw();
  run(controller_->load());
}

MulticaIntegrationConfiguration::~MulticaIntegrationConfiguration() {
  pending_redraw_.disconnect();
  subscription_ = Subscription();
  controller_->detachView();
  // The token leaves the widget's buffer with the section.
  token_.get_buffer()->delete_text(0, -1);
}

void MulticaIntegrationConfiguration::run(Task<void> task) { integrations::runKeeping(controller_, std::move(task)); }

void MulticaIntegrationConfiguration::scheduleRedraw() {
  if (pending_redraw_.connected()) return;
  pending_redraw_ = Glib::signal_idle().connect([this] {
    redraw();
    return false;
  });
}

void MulticaIntegrationConfiguration::redraw() {
  filling_ = true;
  switch_.set_active(controller_->enabled());
  filling_ = false;
  switch_.set_sensitive(!controller_->updatingEnabled());
  disabled_.set_visible(!controller_->enabled());
  form_.set_visible(controller_->enabled());
  clearBox(dynamic_);
  const MulticaConnectionState& state = controller_->state();
  if (controller_->error()) {
    Gtk::Label& line = errorLabel(*controller_->error());
    line.get_style_context()->add_class("qv-error-text");
    nameWidget(line, *controller_->error());
    dynamic_.pack_start(line, Gtk::PACK_SHRINK);
  }
  if (state.message) {
    Gtk::Label& line = textLabel(*state.message);
    nameWidget(line, *state.message);
    dynamic_.pack_start(line, Gtk::PACK_SHRINK);
  }
  if (auto identity = state.workspaceErrors.find(MulticaIntegrationService::kIdentityKey);
      identity != state.workspaceErrors.end()) {
    Gtk::Label& line = errorLabel(identity->second);
    line.get_style_context()->add_class("qv-error-text");
    dynamic_.pack_start(line, Gtk::PACK_SHRINK);
  }
  auto* discover = Gtk::make_managed<Gtk::Button>(controller_->discoverLabel());
  discover->set_image_from_icon_name("system-search-symbolic", Gtk::ICON_SIZE_BUTTON);
  discover->set_always_show_image(true);
  nameWidget(*discover, "multica-save");
  discover->set_sensitive(!controller_->loadingState());
  discover->signal_clicked().connect([this] { run(controller_->discover()); });
  dynamic_.pack_start(*discover, Gtk::PACK_SHRINK);
  if (const std::optional<MulticaConfiguration>& configuration = controller_->configuration()) {
    workspaceSelectionCard(*configuration);
    for (const MulticaWorkspaceConfiguration& workspace : configuration->effectiveWorkspaces()) {
      if (workspace.enabled) workspaceConfiguration(workspace);
    }
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    buttons->set_homogeneous(true);
    auto* refresh = Gtk::make_managed<Gtk::Button>("Refresh");
    nameWidget(*refresh, "multica-refresh");
    refresh->set_sensitive(!controller_->loadingState());
    refresh->signal_clicked().connect([this] { run(controller_->refresh()); });
    auto* disconnect = Gtk::make_managed<Gtk::Button>("Disconnect");
    nameWidget(*disconnect, "multica-disconnect");
    disconnect->set_sensitive(!controller_->loadingState());
    disconnect->signal_clicked().connect([this] { run(controller_->disconnect()); });
    buttons->pack_start(*refresh, Gtk::PACK_EXPAND_WIDGET);
    buttons->pack_start(*disconnect, Gtk::PACK_EXPAND_WIDGET);
    dynamic_.pack_start(*buttons, Gtk::PACK_SHRINK);
  }
  dynamic_.show_all_children();
}

void MulticaIntegrationConfiguration::workspaceSelectionCard(const MulticaConfiguration& configuration) {
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  card->get_style_context()->add_class("qv-card");
  card->set_border_width(8);
  card->pack_start(textLabel("Multica workspaces", "qv-title"), Gtk::PACK_SHRINK);
  card->pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
  for (const MulticaWorkspaceConfiguration& workspace : configuration.effectiveWorkspaces()) {
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    Gtk::CheckButton& check = checkRow("", workspace.enabled, [this, workspace](bool on) {
      run(controller_->setWorkspaceEnabled(workspace, on));
    });
    nameWidget(check, "multica-workspace-enabled-" + workspace.id);
    line->pack_start(check, Gtk::PACK_SHRINK);
    auto* labels = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    labels->pack_start(textLabel(workspace.name), Gtk::PACK_SHRINK);
    labels->pack_start(textLabel(workspace.slug, "qv-body-secondary"), Gtk::PACK_SHRINK);
    line->pack_start(*labels, Gtk::PACK_EXPAND_WIDGET);
    card->pack_start(*line, Gtk::PACK_SHRINK);
  }
  dynamic_.pack_start(*card, Gtk::PACK_SHRINK);
}

void MulticaIntegrationConfiguration::workspaceConfiguration(const MulticaWorkspaceConfiguration& workspace) {
  const std::string id = workspace.id;
  const bool expanded = controller_->workspaceExpanded(id);
  auto* section = Gtk::make_managed<CollapsibleSection>(
      "Workspace " + workspace.name, expanded, [this, id](bool open) { controller_->setWorkspaceExpanded(id, open); },
      "Configure integration for workspace " + workspace.name);
  nameWidget(section->toggle(), "multica-workspace-config-" + id);
  if (expanded) {
    Gtk::Box& body = section->body();
    Gtk::CheckButton& assigned = checkRow("Assigned to me",
                                          workspace.assignmentFilter == MulticaAssignmentFilter::assignedToMe,
                                          [this, workspace](bool on) { run(controller_->setAssignedToMe(workspace, on)); });
    nameWidget(assigned, "multica-assigned-to-me-" + id);
    assigned.set_sensitive(controller_->assignedToMeAvailable());
    body.pack_start(assigned, Gtk::PACK_SHRINK);
    if (!controller_->assignedToMeAvailable()) body.pack_start(textLabel(kMulticaNoIdentity, "qv-body-secondary"), Gtk::PACK_SHRINK);
    Gtk::CheckButton& progress = checkRow("In progress", workspace.statusFilter == MulticaStatusFilter::inProgress,
                                          [this, workspace](bool on) { run(controller_->setInProgress(workspace, on)); });
    progress.set_tooltip_text("Only show issues in the started lifecycle");
    nameWidget(progress, "multica-status-filter-" + id);
    body.pack_start(progress, Gtk::PACK_SHRINK);
    const bool statusesOpen = controller_->statusesExpanded(id);
    auto* statuses = Gtk::make_managed<CollapsibleSection>(
        "Statuses", statusesOpen, [this, id](bool open) { controller_->setStatusesExpanded(id, open); });
    nameWidget(statuses->toggle(), "multica-statuses-" + id);
    statuses->setSubtitle(MulticaSectionController::statusesLine(workspace));
    if (statusesOpen) {
      if (workspace.statuses.empty()) {
        statuses->body().pack_start(textLabel(kMulticaNoStatuses), Gtk::PACK_SHRINK);
      }
      for (const MulticaIssueStatus& status : workspace.statuses) {
        const std::string key = status.key;
        auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
        Gtk::CheckButton& check = checkRow("", MulticaSectionController::statusTicked(workspace, key),
                                           [this, workspace, key](bool on) { run(controller_->setStatus(workspace, key, on)); });
        nameWidget(check, "multica-status-" + id + "-" + key);
        line->pack_start(check, Gtk::PACK_SHRINK);
        auto* labels = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
        labels->pack_start(textLabel(status.name), Gtk::PACK_SHRINK);
        labels->pack_start(textLabel(status.category, "qv-body-secondary"), Gtk::PACK_SHRINK);
        line->pack_start(*labels, Gtk::PACK_EXPAND_WIDGET);
        statuses->body().pack_start(*line, Gtk::PACK_SHRINK);
      }
    }
    body.pack_start(*statuses, Gtk::PACK_SHRINK);
    if (auto error = controller_->state().workspaceErrors.find(id); error != controller_->state().workspaceErrors.end()) {
      Gtk::Label& line = errorLabel(error->second);
      line.get_style_context()->add_class("qv-error-text");
      body.pack_start(line, Gtk::PACK_SHRINK);
    }
  }
  dynamic_.pack_start(*section, Gtk::PACK_SHRINK);
}

}  // namespace qv::multica
