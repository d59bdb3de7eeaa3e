#include "quillvane/screens/integrations/jira_integration_configuration.h"

#include <utility>

#include "quillvane/screens/integrations/integration_widgets.h"
#include "quillvane/widgets/feedback/cairo_spinner.h"
#include "quillvane/widgets/feedback/simple_progress_indicator.h"
#include "quillvane/widgets/menu/hamburger_menu.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv::jira {

using integrations::checkRow;
using integrations::clearBox;
using integrations::CollapsibleSection;
using integrations::errorLabel;
using integrations::nameWidget;
using integrations::textLabel;

namespace {

Gtk::Box& row(int spacing = 6) { return *Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, spacing); }

Gtk::Box& spinnerRow(const std::string& text) {
  Gtk::Box& line = row(8);
  auto* spinner = Gtk::make_managed<CairoSpinner>();
  spinner->start();
  line.pack_start(*spinner, Gtk::PACK_SHRINK);
  line.pack_start(textLabel(text), Gtk::PACK_EXPAND_WIDGET);
  return line;
}

Gtk::Button& iconButton(const std::string& label, const char* icon) {
  auto* button = Gtk::make_managed<Gtk::Button>(label);
  button->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  button->set_always_show_image(true);
  return *button;
}

}  // namespace

JiraIntegrationConfiguration::JiraIntegrationConfiguration(std::shared_ptr<JiraBloc> bloc)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      accounts_(std::make_shared<JiraIntegrationController>(bloc)),
      sites_(std::make_shared<JiraSiteSettingsController>(bloc)) {
  set_name("jira-integration");
  auto snack = [this](std::string message) {
    showAppSnackBar(*this, SnackBarMessage{std::move(message), AppSnackBarSeverity::error, SnackBarQueue::kDisplayTime});
  };
  accounts_->showSnackBar = snack;
  sites_->showSnackBar = snack;
  accounts_subscription_ = accounts_->addListener([this] { scheduleRedraw(); });
  sites_subscription_ = sites_->addListener([this] { scheduleRedraw(); });
  redraw();
  accounts_->start();
}

JiraIntegrationConfiguration::~JiraIntegrationConfiguration() {
  pending_redraw_.disconnect();
  accounts_subscription_ = Subscription();
  sites_subscription_ = Subscription();
  accounts_->detachView();
  sites_->detachView();
}

void JiraIntegrationConfiguration::run(Task<void> task) { integrations::runKeeping(accounts_, std::move(task)); }

// A widget's own signal may cause the change: it is replaced only after
// its handler returned.
void JiraIntegrationConfiguration::scheduleRedraw() {
  if (pending_redraw_.connected()) return;
  pending_redraw_ = Glib::signal_idle().connect([this] {
    redraw();
    return false;
  });
}

void JiraIntegrationConfiguration::redraw() {
  clearBox(*this);
  header();
  if (!accounts_->integrationEnabled()) {
    disabledNotice();
  } else {
    if (!accounts_->hasValidUsers()) {
      Gtk::Label& notice = errorLabel(kJiraNoValidUserText);
      notice.get_style_context()->add_class("qv-error-text");
      nameWidget(notice, kJiraNoValidUserText);
      pack_start(notice, Gtk::PACK_SHRINK);
    }
    userManagement();
    if (accounts_->hasValidUsers()) siteConfig();
  }
  show_all_children();
}

void JiraIntegrationConfiguration::header() {
  Gtk::Box& line = row();
  Gtk::Label& title = textLabel("Jira Integration", "qv-title-large");
  title.set_hexpand(true);
  line.pack_start(title, Gtk::PACK_EXPAND_WIDGET);
  auto* toggle = Gtk::make_managed<Gtk::Switch>();
  toggle->set_active(accounts_->switchOn());
  toggle->set_valign(Gtk::ALIGN_CENTER);
  nameWidget(*toggle, "Enable Jira integration");
  toggle->property_active().signal_changed().connect([this, toggle] {
    if (toggle->get_active() == accounts_->switchOn()) return;
    run(accounts_->toggleIntegration(toggle->get_active()));
  });
  line.pack_end(*toggle, Gtk::PACK_SHRINK);
  pack_start(line, Gtk::PACK_SHRINK);
}

void JiraIntegrationConfiguration::disabledNotice() {
  Gtk::Label& notice = textLabel(kJiraDisabledText);
  nameWidget(notice, kJiraDisabledText);
  pack_start(notice, Gtk::PACK_SHRINK);
}

Gtk::Box& JiraIntegrationConfiguration::card() {
  auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  frame->get_style_context()->add_class("qv-card");
  frame->set_border_width(8);
  return *frame;
}

void JiraIntegrationConfiguration::userManagement() {
  pack_start(textLabel("Jira Integration Users", "qv-title"), Gtk::PACK_SHRINK);
  if (std::optional<std::string> stage = accounts_->connectStageText()) {
    Gtk::Box& progress = spinnerRow(*stage);
    nameWidget(progress, *stage);
    pack_start(progress, Gtk::PACK_SHRINK);
  }
  if (accounts_->loading()) {
    auto* spinner = Gtk::make_managed<CairoSpinner>();
    spinner->start();
    spinner->set_halign(Gtk::ALIGN_CENTER);
    nameWidget(*spinner, "Loading Jira accounts");
    pack_start(*spinner, Gtk::PACK_SHRINK);
  } else {
    for (const schema::UserEntity& user : accounts_->users()) userCard(user);
  }
  Gtk::Button& connect = iconButton("Connect Jira Account", "list-add-symbolic");
  nameWidget(connect, "Connect Jira Account");
  connect.set_sensitive(!accounts_->connecting());
  connect.signal_clicked().connect([this] { run(accounts_->connect()); });
  pack_start(connect, Gtk::PACK_SHRINK);
}

void JiraIntegrationConfiguration::userCard(const schema::UserEntity& user) {
  Gtk::Box& box = card();
  nameWidget(box, "Jira account " + user.email);
  const bool reloading = accounts_->reloading(user);
  if (reloading) box.pack_start(spinnerRow(kJiraReloadingText), Gtk::PACK_SHRINK);
  if (!accounts_->accountValid(user) && !reloading) {
    Gtk::Box& line = row();
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_BUTTON);
    line.pack_start(*icon, Gtk::PACK_SHRINK);
    line.pack_start(textLabel(kJiraIncompleteText), Gtk::PACK_EXPAND_WIDGET);
    Gtk::Button& retry = iconButton("Retry", "view-refresh-symbolic");
    retry.set_relief(Gtk::RELIEF_NONE);
    nameWidget(retry, "Retry " + user.email);
    retry.set_sensitive(accounts_->retryEnabled());
    retry.signal_clicked().connect([this, user] { run(accounts_->retry(user)); });
    line.pack_end(retry, Gtk::PACK_SHRINK);
    box.pack_start(line, Gtk::PACK_SHRINK);
  }
  Gtk::Box& line = row();
  auto* labels = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  labels->pack_start(textLabel("Jira Account", "qv-body-secondary"), Gtk::PACK_SHRINK);
  Gtk::Label& email = textLabel(user.email);
  email.set_line_wrap(false);
  email.set_ellipsize(Pango::ELLIPSIZE_END);
  labels->pack_start(email, Gtk::PACK_SHRINK);
  line.pack_start(*labels, Gtk::PACK_EXPAND_WIDGET);
  auto* remove = Gtk::make_managed<Gtk::Button>();
  remove->set_image_from_icon_name("user-trash-symbolic", Gtk::ICON_SIZE_BUTTON);
  remove->set_relief(Gtk::RELIEF_NONE);
  remove->set_tooltip_text("Delete");
  nameWidget(*remove, "Delete " + user.email);
  remove->set_sensitive(accounts_->deleteEnabled(user));
  remove->signal_clicked().connect([this, user] { run(accounts_->deleteUser(user)); });
  line.pack_end(*remove, Gtk::PACK_SHRINK);
  box.pack_start(line, Gtk::PACK_SHRINK);
  pack_start(box, Gtk::PACK_SHRINK);
}

void JiraIntegrationConfiguration::siteConfig() {
  const JiraIntegrationConfig config = sites_->config();
  if (config.sites.empty()) return;
  Gtk::Box& box = card();
  box.pack_start(textLabel("Jira Sites", "qv-title"), Gtk::PACK_SHRINK);
  box.pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
  for (const JiraSite& site : config.sites.values()) {
    const std::string id = site.id;
    Gtk::CheckButton& check =
        checkRow(site.name, site.enabled, [this, id](bool on) { run(sites_->toggleSite(id, on)); });
    nameWidget(check, site.name);
    box.pack_start(check, Gtk::PACK_SHRINK);
  }
  pack_start(box, Gtk::PACK_SHRINK);
  for (const JiraSite& site : config.sites.values()) {
    if (site.enabled) siteProjects(site);
  }
}

void JiraIntegrationConfiguration::siteProjects(const JiraSite& site) {
  const std::string id = site.id;
  const bool expanded = sites_->sitesExpanded();
  auto* section = Gtk::make_managed<CollapsibleSection>(
      "Site " + site.name, expanded, [this](bool open) { sites_->setSitesExpanded(open); },
      "Configure integration for site " + site.name);
  if (expanded) {
    Gtk::Box& body = section->body();
    Gtk::CheckButton& assigned =
        checkRow("Assigned to me", site.assignedToMe, [this, id](bool on) { run(sites_->toggleAssignedToMe(id, on)); });
    assigned.set_tooltip_text("Only show issues assigned to me");
    body.pack_start(assigned, Gtk::PACK_SHRINK);
    Gtk::CheckButton& progress =
        checkRow("In progress", site.inProgress, [this, id](bool on) { run(sites_->toggleInProgress(id, on)); });
    progress.set_tooltip_text("Only show issues in progress");
    body.pack_start(progress, Gtk::PACK_SHRINK);
    projects(site, body);
  }
  pack_start(*section, Gtk::PACK_SHRINK);
}

void JiraIntegrationConfiguration::projects(const JiraSite& site, Gtk::Box& into) {
  const std::string id = site.id;
  sites_->showProjects(id);
  const std::optional<JiraLoad> load = sites_->projectLoad(id);
  if (!load || load->phase == JiraLoad::Phase::loading) {
    auto* progress = Gtk::make_managed<SimpleProgressIndicator>(JiraSiteSettingsController::loadingProjectsText(site.name));
    into.pack_start(*progress, Gtk::PACK_SHRINK);
    return;
  }
  const std::vector<QuillvaneJiraProject> listed = sites_->projects(id);
  if (load->phase == JiraLoad::Phase::failed || listed.empty()) {
    const std::string message =
        load->phase == JiraLoad::Phase::failed ? load->error : JiraSiteSettingsController::noProjectsText(site.name);
    Gtk::Box& line = row();
    Gtk::Label& text = textLabel(message);
    nameWidget(text, message);
    line.pack_start(text, Gtk::PACK_EXPAND_WIDGET);
    Gtk::Button& retry = iconButton("Retry", "view-refresh-symbolic");
    retry.set_relief(Gtk::RELIEF_NONE);
    retry.signal_clicked().connect([this, id] { run(sites_->retryProjects(id)); });
    line.pack_end(retry, Gtk::PACK_SHRINK);
    into.pack_start(line, Gtk::PACK_SHRINK);
    return;
  }
  const bool expanded = sites_->projectsExpanded(id);
  auto* section = Gtk::make_managed<CollapsibleSection>(
      "Configure projects", expanded, [this, id](bool open) { sites_->setProjectsExpanded(id, open); },
      "Expand to configure the projects you want to track");
  if (expanded) {
    auto* menu = Gtk::make_managed<HamburgerMenu>(std::vector<HamburgerMenuOption>{
        {"Refresh projects", [this, id] { run(sites_->retryProjects(id)); }},
        {"Select all", [this, id] { run(sites_->selectAll(id)); }},
        {"Deselect all", [this, id] { run(sites_->deselectAll(id)); }},
    }, "Project actions");
    section->header().pack_end(*menu, Gtk::PACK_SHRINK);
    for (const QuillvaneJiraProject& project : listed) projectRow(site, project, section->body());
  }
  into.pack_start(*section, Gtk::PACK_SHRINK);
}

void JiraIntegrationConfiguration::projectRow(const JiraSite& site, const QuillvaneJiraProject& project,
                                              Gtk::Box& into) {
  const std::string siteId = site.id;
  const std::string projectId = project.id;
  const bool expanded = sites_->projectExpanded(siteId, projectId);
  auto* section = Gtk::make_managed<CollapsibleSection>(
      project.name, expanded, [this, siteId, projectId](bool open) { sites_->setProjectExpanded(siteId, projectId, open); },
      project.name + " - Expand to edit issues you want to track");
  nameWidget(section->toggle(), "Project " + project.name);
  Gtk::CheckButton& check = checkRow("", project.enabled, [this, siteId, project](bool on) {
    run(sites_->toggleProject(siteId, project, on));
  });
  nameWidget(check, project.name);
  section->header().pack_end(check, Gtk::PACK_SHRINK);
  if (expanded) projectIssues(site, project, section->body());
  into.pack_start(*section, Gtk::PACK_SHRINK);
}

void JiraIntegrationConfiguration::projectIssues(const JiraSite& site, const QuillvaneJiraProject& project,
                                                 Gtk::Box& into) {
  const std::string siteId = site.id;
  const std::string projectId = project.id;
  sites_->showIssueTypes(siteId, projectId);
  const std::optional<JiraLoad> load = sites_->issueTypeLoad(siteId, projectId);
  if (!load || load->phase == JiraLoad::Phase::loading) {
    into.pack_start(*Gtk::make_managed<SimpleProgressIndicator>("Loading issues for project " + project.name),
                    Gtk::PACK_SHRINK);
    return;
  }
  if (load->phase == JiraLoad::Phase::failed) {
    into.pack_start(textLabel(load->error), Gtk::PACK_SHRINK);
    return;
  }
  for (const QuillvaneJiraIssue& type : sites_->issueTypes(siteId, projectId)) {
    Gtk::CheckButton& check = checkRow(type.name, type.enabled, [this, siteId, projectId, type](bool) {
      run(sites_->toggleIssueType(siteId, projectId, type));
    });
    nameWidget(check, project.name + " " + type.name);
    into.pack_start(check, Gtk::PACK_SHRINK);
  }
}

}  // namespace qv::jira
