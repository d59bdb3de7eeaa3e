// The integrations page: the page frame titled "Integrations" over one
// scrolling column with the Jira section on top and the Multica section
// below it. The sections work on the session's Jira state holder and Multica
// service unless they are given.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "quillvane/screens/integrations/jira_integration_configuration.h"
#include "quillvane/screens/integrations/multica_integration_configuration.h"
#include "quillvane/widgets/base_scaffold.h"

namespace qv {

class IntegrationsPage : public Gtk::Box {
 public:
  static constexpr char kTitle[] = "Integrations";
  struct Options {
    // Absent: the session's.
    std::shared_ptr<jira::JiraBloc> bloc;
    std::shared_ptr<multica::MulticaIntegrationService> multica;
    std::shared_ptr<WindowControls> windowControls;
  };
  explicit IntegrationsPage(Options options = {});

  BaseScaffold& scaffold() { return *scaffold_; }
  jira::JiraIntegrationConfiguration* jira() { return jira_.get(); }
  multica::MulticaIntegrationConfiguration* multica() { return multica_.get(); }

 private:
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<BaseScaffold> scaffold_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 16};
  Gtk::Label missing_;
  std::unique_ptr<jira::JiraIntegrationConfiguration> jira_;
  std::unique_ptr<multica::MulticaIntegrationConfiguration> multica_;
};

}  // namespace qv
