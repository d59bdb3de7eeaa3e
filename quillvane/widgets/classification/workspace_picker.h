// The workspace choice of an entry: "Private" or one of the user's
// workspaces, shared by every form that files an Epoch in a workspace.
#pragma once

#include <gtkmm.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class WorkspaceMetadata;

// A row of chips: "Private", then one per workspace with a dot in its
// identity colour. Only workspaces whose team key this device holds can be
// chosen; when any cannot, a setup hint follows below the row.
class WorkspacePicker : public Gtk::Box {
 public:
  // The chosen workspace id; none = private.
  using OnSelected = std::function<void(std::optional<std::string>)>;

  WorkspacePicker();
  ~WorkspacePicker() override;

  void update(std::optional<std::string> selectedWorkspaceId, OnSelected onSelected,
              const std::vector<WorkspaceMetadata>& workspaces, const std::vector<std::string>& workspaceIdsWithKeys,
              bool enabled);

  // "Private" first, then the workspaces in the list's order.
  std::vector<Gtk::ToggleButton*> chips() const;
  // The chip of a workspace id, or nullptr.
  Gtk::ToggleButton* chipFor(const std::string& workspaceId) const;
  Gtk::Widget& setupHint() { return hint_; }
  Gtk::Label& setupHintLabel() { return hint_label_; }

 private:
  struct Chip;
  void rebuild(const std::vector<WorkspaceMetadata>& workspaces);
  void chipToggled(std::size_t index);
  void showSelection();

  std::optional<std::string> selected_;
  OnSelected on_selected_;
  std::vector<std::string> shown_ids_;
  std::vector<std::string> shown_names_;
  bool enabled_ = true;
  bool applying_ = false;

  Gtk::ScrolledWindow scroller_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 6};
  std::vector<std::unique_ptr<Chip>> chips_;
  Gtk::Box hint_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image hint_icon_;
  Gtk::Label hint_label_;
};

}  // namespace qv
