// The Jira section of the integrations page as widgets over its two
// controllers: the header with the switch, the notices, the accounts
// (`JiraUserManagement` with a `JiraUserWidget` per account) and, with a
// valid account, the sites (`JiraSiteConfig`, `JiraSiteProjects`,
// `JiraProjects`, `JiraProjectIssues`). The section is drawn again, once per
// turn of the loop, after every change either controller tells.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "base/async/subscription.h"
#include "quillvane/screens/integrations/jira_integration_controller.h"
#include "quillvane/screens/integrations/jira_site_settings_controller.h"

namespace qv::jira {

class JiraIntegrationConfiguration : public Gtk::Box {
 public:
  explicit JiraIntegrationConfiguration(std::shared_ptr<JiraBloc> bloc);
  ~JiraIntegrationConfiguration() override;

  JiraIntegrationController& accounts() { return *accounts_; }
  JiraSiteSettingsController& sites() { return *sites_; }

 private:
  void scheduleRedraw();
  void redraw();
  void header();
  void disabledNotice();
  void userManagement();
  void userCard(const schema::UserEntity& user);
  void siteConfig();
  void siteProjects(const JiraSite& site);
  void projects(const JiraSite& site, Gtk::Box& into);
  void projectRow(const JiraSite& site, const QuillvaneJiraProject& project, Gtk::Box& into);
  void projectIssues(const JiraSite& site, const QuillvaneJiraProject& project, Gtk::Box& into);
  Gtk::Box& card();
  void run(Task<void> task);

  std::shared_ptr<JiraIntegrationController> accounts_;
  std::shared_ptr<JiraSiteSettingsController> sites_;
  Subscription accounts_subscription_;
  Subscription sites_subscription_;
  sigc::connection pending_redraw_;
};

}  // namespace qv::jira
