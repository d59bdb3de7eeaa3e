// The page of the route "/taskEditor": an Epoch argument opens the task
// editor for it; any other argument shows a page titled "Edit Activity"
// that only says "No activity selected.".
#pragma once

#include <gtkmm.h>

#include <any>
#include <memory>

#include "quillvane/screens/task_editor/task_editor.h"
#include "quillvane/widgets/base_scaffold.h"

namespace qv {

class TaskEditorPage : public Gtk::Box {
 public:
  // `services` is asked for only when the argument is an Epoch.
  TaskEditorPage(const std::any& arguments, std::function<TaskEditorServices()> services,
                 TaskEditor::Options options = {});

  // The editor, or nullptr on the page without an Epoch.
  TaskEditor* editor() { return editor_.get(); }
  // The page without an Epoch, or nullptr.
  BaseScaffold* emptyPage() { return empty_.get(); }
  Gtk::Label& emptyLabel() { return empty_label_; }

 private:
  std::unique_ptr<TaskEditor> editor_;
  std::unique_ptr<BaseScaffold> empty_;
  Gtk::Box empty_body_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Label empty_label_;
};

}  // namespace qv
