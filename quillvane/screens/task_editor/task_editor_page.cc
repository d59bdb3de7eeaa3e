#include "quillvane/screens/task_editor/task_editor_page.h"

#include <utility>

namespace qv {

TaskEditorPage::TaskEditorPage(const std::any& arguments, std::function<TaskEditorServices()> services,
                               TaskEditor::Options options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  if (const auto* epoch = std::any_cast<schema::EpochEntity>(&arguments)) {
    editor_ = std::make_unique<TaskEditor>(*epoch, services(), std::move(options));
    pack_start(*editor_, Gtk::PACK_EXPAND_WIDGET);
  } else {
    empty_label_.set_text("No activity selected.");
    empty_label_.get_style_context()->add_class("qv-body");
    empty_label_.set_halign(Gtk::ALIGN_CENTER);
    empty_label_.set_valign(Gtk::ALIGN_CENTER);
    empty_label_.set_vexpand(true);
    empty_body_.pack_start(empty_label_, Gtk::PACK_EXPAND_WIDGET);
    BaseScaffold::Options frame;
    frame.windowControls = options.windowControls;
    empty_ = std::make_unique<BaseScaffold>("Edit Activity", std::vector<Gtk::Widget*>{&empty_body_},
                                            std::move(frame));
    pack_start(*empty_, Gtk::PACK_EXPAND_WIDGET);
  }
  show_all();
}

}  // namespace qv
