// The new-entry editor of the day timeline and the controller that carries
// requests to it. ProductionTimelineEntryEditorController publishes one
// pending request (start, end, an id one above the previous); the view opens
// the editor for it and clears it by id. TimelineEntryEditor is the form:
// title, note and project, Create and Cancel; it reports whether anything
// was typed and refuses a second submit while one runs.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "base/time/instant.h"
#include "quillvane/services/autotracking/autotracking_review_documents.h"

namespace qv {

struct ProductionTimelineEntryEditorRequest {
  Instant start;
  Instant end;
  std::int64_t id = 0;
  bool operator==(const ProductionTimelineEntryEditorRequest&) const = default;
};

class ProductionTimelineEntryEditorController : public ChangeNotifier {
 public:
  void open(Instant start, Instant end);
  // Only the request with that id is removed.
  void clear(std::int64_t id);
  const std::optional<ProductionTimelineEntryEditorRequest>& request() const { return request_; }

 private:
  std::optional<ProductionTimelineEntryEditorRequest> request_;
  std::int64_t last_id_ = 0;
};

struct ProductionTimelineEntryEditorResult {
  Instant start;
  Instant end;
  autotracking::AutotrackingPendingMapping fields;
};

class TimelineEntryEditor : public Gtk::Box {
 public:
  struct Callbacks {
    std::function<void(ProductionTimelineEntryEditorResult)> submit;
    std::function<void()> cancel;
    std::function<void(bool dirty)> dirtyChanged;
  };

  TimelineEntryEditor(const ProductionTimelineEntryEditorRequest& request, Callbacks callbacks,
                      std::optional<autotracking::AutotrackingPendingMapping> seed = std::nullopt);

  void setSubmitting(bool submitting);
  bool dirty() const { return dirty_; }

  Gtk::Entry& titleField() { return title_; }
  Gtk::Entry& noteField() { return note_; }
  Gtk::Entry& projectField() { return project_; }
  Gtk::Button& createButton() { return create_; }
  Gtk::Button& cancelButton() { return cancel_; }
  Gtk::Label& rangeLabel() { return range_; }

 private:
  void onChanged();
  void onSubmit();

  ProductionTimelineEntryEditorRequest request_;
  Callbacks callbacks_;
  std::string seed_title_;
  bool dirty_ = false;
  bool submitting_ = false;
  Gtk::Label heading_;
  Gtk::Label range_;
  Gtk::Entry title_;
  Gtk::Entry note_;
  Gtk::Entry project_;
  Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button cancel_{"Cancel"};
  Gtk::Button create_{"Create"};
};

}  // namespace qv
