#include "quillvane/screens/integrations/integrations_page.h"

#include <utility>

#include "quillvane/di/di.h"

namespace qv {

IntegrationsPage::IntegrationsPage(Options options) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  set_name("integrations-page");
  BaseScaffold::Options frame;
  frame.windowControls = options.windowControls;
  scaffold_ = std::make_unique<BaseScaffold>(kTitle, std::vector<Gtk::Widget*>{&body_}, std::move(frame));
  pack_start(*scaffold_, Gtk::PACK_EXPAND_WIDGET);
  body_.set_vexpand(true);
  std::shared_ptr<jira::JiraBloc> bloc = options.bloc ? options.bloc : Di::find<jira::JiraBloc>();
  std::shared_ptr<multica::MulticaIntegrationService> service =
      options.multica ? options.multica : Di::find<multica::MulticaIntegrationService>();
  scroller_.set_name("integrations");
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_vexpand(true);
  column_.set_border_width(8);
  scroller_.add(column_);
  body_.pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  scaffold_->trackScrolling(scroller_);
  if (bloc) {
    jira_ = std::make_unique<jira::JiraIntegrationConfiguration>(std::move(bloc));
    column_.pack_start(*jira_, Gtk::PACK_SHRINK);
  }
  if (service) {
    multica_ = std::make_unique<multica::MulticaIntegrationConfiguration>(std::move(service));
    column_.pack_start(*multica_, Gtk::PACK_SHRINK);
  }
  if (!jira_ && !multica_) {
    missing_.set_text("Integrations are not available in this session.");
    missing_.set_line_wrap(true);
    column_.pack_start(missing_, Gtk::PACK_SHRINK);
  }
  show_all_children();
}

}  // namespace qv
