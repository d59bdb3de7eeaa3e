// The one flag the task editor's title needs: whether the title field, and
// not its suggestion box, holds the keys, so that Enter there may save.
#pragma once

namespace qv {

class TaskEditorBloc {
 public:
  bool titleHasFocus() const { return title_has_focus_; }
  // The title completion's focus report.
  void setTitleHasFocus(bool focused) {
    if (focused) {
      title_has_focus_ = true;
    } else {
      unfocusTitle();
    }
  }
  void unfocusTitle() { title_has_focus_ = false; }

 private:
  bool title_has_focus_ = false;
};

}  // namespace qv
