// A small dot in a workspace's identity colour, for the brightness of the
// frame it is drawn in (read at every draw, so a theme change recolours it).
#pragma once

#include <gtkmm.h>

#include <string>

namespace qv {

class WorkspaceDot : public Gtk::DrawingArea {
 public:
  explicit WorkspaceDot(std::string workspaceId, int size = 8);

  const std::string& workspaceId() const { return workspace_id_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::string workspace_id_;
};

}  // namespace qv
