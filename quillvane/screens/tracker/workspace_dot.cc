#include "quillvane/screens/tracker/workspace_dot.h"

#include <cmath>
#include <utility>

#include "quillvane/services/workspaces/workspace_color_utils.h"
#include "quillvane/theme/app_frame.h"

namespace qv {

WorkspaceDot::WorkspaceDot(std::string workspaceId, int size) : workspace_id_(std::move(workspaceId)) {
  set_size_request(size, size);
  set_valign(Gtk::ALIGN_CENTER);
}

bool WorkspaceDot::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  AppFrame* frame = AppFrame::of(*this);
  const bool dark = frame != nullptr && frame->brightness() == Brightness::dark;
  const Rgba colour = WorkspaceColorUtils::deriveColor(workspace_id_, dark);
  const double width = get_allocated_width();
  const double height = get_allocated_height();
  cr->set_source_rgba(colour.redFraction(), colour.greenFraction(), colour.blueFraction(), colour.alphaFraction());
  cr->arc(width / 2, height / 2, std::min(width, height) / 2, 0, 2 * M_PI);
  cr->fill();
  return true;
}

}  // namespace qv
