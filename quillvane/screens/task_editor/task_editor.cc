#include "quillvane/screens/task_editor/task_editor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "base/async/detach.h"
#include "base/async/scheduler.h"
#include "quillvane/di/di.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/screens/task_editor/epoch_store_range_query.h"
#include "quillvane/services/access/protected_presentation_resolution.h"
#include "quillvane/theme/app_frame.h"

namespace qv {

namespace {

using schema::EpochEntity;

constexpr char kStaleWriteText[] = "This activity changed elsewhere. Your edits remain open. Refresh before saving.";
constexpr int kNotesLayoutMargin = 20;

std::optional<DateTime> localOf(const std::optional<Instant>& at) {
  if (!at) return std::nullopt;
  return DateTime::local(*at);
}

bool isPrivateWithoutWorkspace(const EpochEntity& epoch) {
  return epoch.visibility == "private" && !epoch.workspaceId.has_value();
}

// A private, encrypted Epoch without any contents: what the personal data
// key is looked up for.
EpochEntity personalKeyProbe(const Clock& clock) {
  EpochEntity probe;
  probe.start = clock.now();
  probe.visibility = "private";
  probe.isEncrypted = true;
  return probe;
}

void addClass(Gtk::Widget& widget, const char* name) { widget.get_style_context()->add_class(name); }

// Ease in and out (cubic) over [0, 1].
double easeInOut(double t) { return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2; }

}  // namespace

bool hasMultipleRenderedLines(const std::string& text, int width, Gtk::Widget& context) {
  if (text.empty() || width <= 0) return false;
  Glib::RefPtr<Pango::Layout> layout = context.create_pango_layout(text);
  layout->set_width(width * Pango::SCALE);
  layout->set_wrap(Pango::WRAP_WORD_CHAR);
  return layout->get_line_count() > 3;
}

TaskEditor::TaskEditor(EpochEntity epoch, TaskEditorServices services, Options options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      opened_(std::move(epoch)),
      services_(std::move(services)),
      options_(std::move(options)),
      opened_at_(options_.clock->now()) {
  // 1. Profile, lock state and services.
  opened_profile_id_ = services_.profileId;
  is_locked_ = opened_.isEncrypted;
  // 3. The form.
  title_controller_ = std::make_shared<TextController>(opened_.title);
  notes_controller_ = std::make_shared<TextController>(opened_.body);
  selected_workspace_id_ = opened_.workspaceId;
  // 4. The billable selection and the project's default.
  initializeBillableState();
  // 5. The range and its editor.
  auto query = std::make_shared<EpochStoreRangeQuery>(services_.epochs);
  date_time_range_ = std::make_unique<DateTimeRangeManager>(DateTime::local(opened_.start), localOf(opened_.end),
                                                            std::move(query), *options_.clock);
  time_range_widget_ = std::make_unique<TimeRangeEditor>(
      *date_time_range_, [this](StartOrEnd, std::optional<DateTime>) { redraw(); }, isNew(), false,
      services_.preferences, *options_.clock);
  buildPage();
  // 2. The related Epochs, then 6. the loaders, in this order.
  loadRelatedEpochs();
  startLoader(loadWorkspaceMetadata(alive_));
  startLoader(loadAvailableWorkspaceKeys(alive_));
  startLoader(loadEncryptionPolicy(alive_));
  startLoader(determineLockState(alive_));
  // 7. The note's height follows its focus and text.
  notes_text_subscription_ = notes_controller_->addListener([this] { updateNotesFieldHeight(); });
  Gtk::Widget& input = notes_field_->inputWidget();
  notes_focus_in_ = input.signal_focus_in_event().connect(
      [this](GdkEventFocus*) {
        updateNotesFieldHeight();
        return false;
      },
      false);
  notes_focus_out_ = input.signal_focus_out_event().connect(
      [this](GdkEventFocus*) {
        updateNotesFieldHeight();
        return false;
      },
      false);
  redraw();
}

TaskEditor::~TaskEditor() {
  *alive_ = false;
  notes_focus_in_.disconnect();
  notes_focus_out_.disconnect();
  title_focus_in_.disconnect();
  title_focus_out_.disconnect();
  notes_text_subscription_ = {};
  notes_shrink_.cancel();
  if (notes_tick_ != 0) remove_tick_callback(notes_tick_);
  if (conflict_dialog_) conflict_dialog_->hide();
}

// --- The page

void TaskEditor::buildPage() {
  title_label_.set_text(isNew() ? "Enter activity title" : "Edit activity title:");
  title_label_.set_xalign(0);
  addClass(title_label_, "qv-body");
  title_input_ = std::make_unique<EpochAutoComplete>(services_.epochs, title_controller_);
  title_input_->set_name("task-editor-title-input");
  // The completion's focus report reads true when its field loses the keys,
  // so the flag follows the field's own focus; while a suggestion is
  // highlighted Enter belongs to the box.
  title_focus_in_ = title_input_->entry().signal_focus_in_event().connect(
      [this](GdkEventFocus*) {
        editor_bloc_.setTitleHasFocus(true);
        return false;
      },
      false);
  title_focus_out_ = title_input_->entry().signal_focus_out_event().connect(
      [this](GdkEventFocus*) {
        editor_bloc_.unfocusTitle();
        return false;
      },
      false);
  OnEnterRun::Options titleEnter;
  titleEnter.ignoreShift = true;
  titleEnter.canRun = [this] {
    return editor_bloc_.titleHasFocus() && title_input_->state().boxFocusState() != SuggestionsFocusState::box;
  };
  title_enter_ = std::make_unique<OnEnterRun>([this] { saveAction(); }, std::move(titleEnter));
  title_enter_->add(*title_input_);
  title_shield_.set_visible_window(false);
  title_shield_.add(*title_enter_);
  title_section_.pack_start(title_label_, Gtk::PACK_SHRINK);
  title_section_.pack_start(title_shield_, Gtk::PACK_SHRINK);

  notes_label_.set_text(isNew() ? "Enter activity notes" : "Edit activity notes:");
  notes_label_.set_xalign(0);
  addClass(notes_label_, "qv-body");
  QVTextField::Options notes;
  notes.keyboardType = KeyboardType::multiline;
  notes.minLines = kNotesMinLines;
  notes.readOnly = is_locked_;
  notes_field_ = std::make_unique<QVTextField>(notes_controller_, notes_max_lines_, std::move(notes));
  notes_field_->set_name("task-editor-notes-field");
  notes_enter_ = std::make_unique<OnEnterRun>([this] { saveAction(); });
  notes_enter_->add(*notes_field_);
  notes_box_.pack_start(*notes_enter_, Gtk::PACK_EXPAND_WIDGET);
  notes_box_.set_size_request(-1, notes_height_);
  notes_shield_.set_visible_window(false);
  notes_shield_.add(notes_box_);
  if (opened_.id && opened_profile_id_ && ai::aiNoteEpochEditorAvailable(options_.aiNoteServices)) {
    // A saved Epoch of the attached profile gets the AI note card around
    // its field; the card has its own heading.
    ai::AiNoteEpochEditor::Options card;
    card.services = options_.aiNoteServices;
    card.openSettings = options_.openAiNoteSettings;
    card.windowControls = options_.windowControls;
    ai_note_target_ = aiNoteTarget();
    ai_note_ = std::make_unique<ai::AiNoteEpochEditor>(
        aiNoteInputs(), notes_shield_, dynamic_cast<Gtk::TextView*>(&notes_field_->inputWidget()), std::move(card));
    ai_note_->set_name("ai-note-epoch:" + *opened_.id + ":" + *opened_profile_id_);
    notes_field_->inputWidget().get_accessible()->set_name("task-editor-notes");
    ai_note_->get_accessible()->set_name("ai-note-inline-editor");
    notes_section_.pack_start(*ai_note_, Gtk::PACK_SHRINK);
    ai_note_title_subscription_ = title_controller_->addListener([this] { refreshAiNote(); });
  } else {
    notes_section_.pack_start(notes_label_, Gtk::PACK_SHRINK);
    notes_section_.pack_start(notes_shield_, Gtk::PACK_SHRINK);
  }

  // A locked Epoch's fields take no pointer input.
  for (Gtk::EventBox* shield : {&title_shield_, &notes_shield_}) {
    shield->signal_button_press_event().connect([this](GdkEventButton*) { return is_locked_; }, false);
    shield->signal_button_release_event().connect([this](GdkEventButton*) { return is_locked_; }, false);
  }

  list_.pack_start(title_section_, Gtk::PACK_SHRINK);
  list_.pack_start(notes_section_, Gtk::PACK_SHRINK);
  list_.pack_start(*time_range_widget_, Gtk::PACK_SHRINK);
  list_.pack_start(privacy_, Gtk::PACK_SHRINK);
  list_.pack_start(related_, Gtk::PACK_SHRINK);
  list_.set_margin_bottom(10);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_vexpand(true);
  scroller_.add(list_);

  BaseScaffold::Options frame;
  frame.windowControls = options_.windowControls;
  frame.persistentFooterButtons = {&footer_};
  footer_.set_hexpand(true);
  scaffold_ = std::make_unique<BaseScaffold>(isNew() ? "Add activity" : "Edit activity",
                                             std::vector<Gtk::Widget*>{&scroller_}, std::move(frame));
  scaffold_->trackScrolling(scroller_);
  pack_start(*scaffold_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

void TaskEditor::redraw() {
  if (closed_) return;
  title_shield_.set_above_child(is_locked_);
  notes_shield_.set_above_child(is_locked_);
  if (auto* view = dynamic_cast<Gtk::TextView*>(&notes_field_->inputWidget())) view->set_editable(!is_locked_);
  applyNotesMaxLines();
  privacy_.update(
      is_locked_, selected_workspace_id_, workspaces_, workspace_ids_with_keys_,
      [this](std::optional<std::string> workspaceId) {
        selected_workspace_id_ = std::move(workspaceId);
        redraw();
      },
      billable_selection_,
      [this](BillableSelection selection) {
        billable_selection_ = selection;
        redraw();
      },
      billableHintText(has_billable_default_, billable_default_, billable_selection_));
  related_.update(related_epochs_, [this](const EpochEntity& epoch) { openRelatedActivity(epoch); });
  related_.set_visible(!related_epochs_.empty());
  footer_.update(
      opened_, is_locked_, [this] { deleteAction(); }, [this] { saveAction(); }, [this] { closeAction(); });
  time_range_widget_->refresh();
  if (!conflicts_.empty() && !conflict_dialog_scheduled_) scheduleConflictDialog();
  refreshAiNote();
}

// --- The AI note card

ai::AiNoteEpochNoteTarget TaskEditor::aiNoteTarget() const {
  ai::AiNoteEpochNoteTarget target;
  target.profileId = opened_profile_id_.value_or("");
  target.kind = ai::AiNoteEpochNoteTargetKind::epoch;
  target.id = opened_.id.value_or("");
  target.title = title_controller_->text();
  target.start = date_time_range_->start() ? date_time_range_->start()->instant() : opened_.start;
  if (date_time_range_->end()) {
    target.end = date_time_range_->end()->instant();
  } else {
    // A running Epoch shows its range up to the moment the editor opened.
    target.end = opened_.end.value_or(opened_at_);
  }
  target.note = notes_controller_->text();
  target.baseline = epochs::EpochWriteBaseline(opened_);
  return target;
}

ai::AiNoteEpochEditorInputs TaskEditor::aiNoteInputs() {
  ai::AiNoteEpochEditorInputs inputs;
  inputs.profileId = opened_profile_id_.value_or("");
  inputs.target = ai_note_target_ ? *ai_note_target_ : aiNoteTarget();
  inputs.noteController = notes_controller_;
  inputs.isProfileActive = [this, alive = alive_] { return *alive && aiNoteProfileActive(); };
  inputs.isSelectionCurrent = [this, alive = alive_] { return *alive && aiNoteSelectionCurrent(); };
  inputs.savedNote = opened_.body;
  inputs.sessionChanges = {&ai_note_saves_};
  return inputs;
}

bool TaskEditor::aiNoteProfileActive() const {
  if (options_.aiNoteProfileActive) return options_.aiNoteProfileActive();
  return !Di::isSessionTransitioning() && Di::activeProfileId() == opened_profile_id_;
}

bool TaskEditor::aiNoteSelectionCurrent() const {
  if (closed_ || is_locked_ || is_saving_ || !opened_.id || !ai_note_target_) return false;
  if (!aiNoteProfileActive()) return false;
  const ai::AiNoteEpochNoteTarget now = aiNoteTarget();
  return now.id == ai_note_target_->id && now.title == ai_note_target_->title &&
         now.start == ai_note_target_->start && now.end == ai_note_target_->end;
}

void TaskEditor::refreshAiNote() {
  if (!ai_note_ || closed_) return;
  ai_note_target_ = aiNoteTarget();
  ai_note_->update(aiNoteInputs());
}

void TaskEditor::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  if (allocation.get_width() == last_width_) return;
  last_width_ = allocation.get_width();
}

// --- Opening

void TaskEditor::initializeBillableState() {
  billable_selection_ = billableSelectionOf(opened_.isBillable);
  EpochEntity copy = opened_;
  services_.epochs->materializeBillableDefault(copy);
  has_billable_default_ = copy.isBillable.has_value();
  billable_default_ = copy.isBillable.value_or(false);
}

void TaskEditor::startLoader(Task<void> loader) {
  ++pending_loaders_;
  detach(std::move(loader), [log = services_.log](std::exception_ptr error) {
    if (log) log->warning("[TASK_EDITOR] A loader failed: " + describeError(error));
  });
}

bool TaskEditor::settleLoader(const std::exception_ptr& failure, const std::string& what) {
  --pending_loaders_;
  if (!failure) return true;
  warn("[TASK_EDITOR] Warning: Failed to " + what + ": " + describeError(failure));
  return false;
}

void TaskEditor::loadRelatedEpochs() {
  startLoader([](TaskEditor* self, Alive alive, std::shared_ptr<EpochsBloc> store, EpochEntity epoch) -> Task<void> {
    std::vector<EpochEntity> related;
    std::exception_ptr failure;
    try {
      related = co_await store->relatedEpochs(std::move(epoch));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!*alive || !self->settleLoader(failure, "load related activities")) co_return;
    self->related_epochs_ = std::move(related);
    self->redraw();
  }(this, alive_, services_.epochs, opened_));
}

Task<void> TaskEditor::loadWorkspaceMetadata(Alive alive) {
  std::function<Task<std::vector<WorkspaceMetadata>>()> load = services_.workspaces;
  std::vector<WorkspaceMetadata> workspaces;
  std::exception_ptr failure;
  if (load) {
    try {
      workspaces = co_await load();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!*alive || !settleLoader(failure, "load workspace metadata")) co_return;
  workspaces_ = std::move(workspaces);
  redraw();
}

Task<void> TaskEditor::loadAvailableWorkspaceKeys(Alive alive) {
  std::shared_ptr<keys::EpochKeyManager> keyManager = services_.keyManager;
  std::vector<std::string> ids;
  std::exception_ptr failure;
  if (keyManager) {
    try {
      co_await keyManager->warmup();
      ids = keyManager->availableTeamWorkspaces();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!*alive || !settleLoader(failure, "load available workspace keys")) co_return;
  workspace_ids_with_keys_ = std::move(ids);
  redraw();
}

Task<void> TaskEditor::loadEncryptionPolicy(Alive alive) {
  std::shared_ptr<keys::EpochKeyManager> keyManager = services_.keyManager;
  std::shared_ptr<SynchronizationBloc> sync = services_.sync;
  const EpochEntity probe = personalKeyProbe(*options_.clock);
  bool encryptionOn = false;
  bool syncOn = false;
  bool personalKey = false;
  std::exception_ptr failure;
  try {
    if (sync) {
      encryptionOn = sync->isEncryptionEnabled();
      syncOn = co_await sync->isAnySyncEnabled();
    }
    if (keyManager) {
      co_await keyManager->warmup();
      std::optional<keys::ResolvedKey> resolved = co_await keyManager->resolveForEpoch(probe);
      personalKey = resolved.has_value();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive || !settleLoader(failure, "load encryption policy")) co_return;
  protection_expected_ = syncOn || encryptionOn;
  encrypt_new_private_ = personalKey && (syncOn || encryptionOn);
  sync_enabled_ = syncOn;
  personal_key_available_ = personalKey;
  if (opened_.id && opened_.isEncrypted && !personalKey) is_locked_ = true;
  redraw();
}

Task<void> TaskEditor::determineLockState(Alive alive) {
  std::shared_ptr<keys::EpochKeyManager> keyManager = services_.keyManager;
  if (!opened_.isEncrypted || !opened_.encryptedPayload || !keyManager) {
    --pending_loaders_;
    co_return;
  }
  const EpochEntity epoch = opened_;
  std::shared_ptr<AppLogger> log = services_.log;
  bool unlocked = false;
  std::exception_ptr failure;
  try {
    co_await keyManager->warmup();
    access::ExpectedHoldReporter onHold = [log](const std::string& reason) {
      if (log) log->trace("[TASK_EDITOR] Lock state held: " + reason);
    };
    crypto::DekResolutionResult resolved =
        co_await access::resolveDekForProtectedPresentation(epoch, *keyManager, std::move(onHold));
    unlocked = resolved.status == crypto::DekResolutionStatus::ok && resolved.key.has_value();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive || !settleLoader(failure, "determine the lock state")) co_return;
  is_locked_ = !unlocked;
  redraw();
}

// --- Note height

void TaskEditor::updateNotesFieldHeight() {
  if (closed_) return;
  const bool focused = notes_field_->inputWidget().has_focus();
  const int width = (last_width_ > 0 ? last_width_ : get_allocated_width()) - kNotesLayoutMargin;
  const bool multiple = focused && hasMultipleRenderedLines(notes_controller_->text(), width,
                                                            notes_field_->inputWidget());
  if (focused) {
    notes_shrink_.cancel();
    if (multiple) {
      notes_max_lines_ = kNotesFocusedMaxLines;
      animateNotesBoxTo(kNotesBoxMaxHeight);
    } else {
      animateNotesBoxTo(kNotesBoxMinHeight);
    }
    redraw();
    return;
  }
  animateNotesBoxTo(kNotesBoxMinHeight);
  redraw();
  Alive alive = alive_;
  notes_shrink_ = Scheduler::current().schedule(kNotesShrinkDelay, [this, alive] {
    if (!*alive || notes_field_->inputWidget().has_focus()) return;
    notes_max_lines_ = kNotesMinLines;
    redraw();
  });
}

void TaskEditor::applyNotesMaxLines() { notes_field_->setMaxLines(notes_max_lines_); }

void TaskEditor::animateNotesBoxTo(int height) {
  if (height == notes_target_height_) return;
  notes_from_height_ = notes_height_;
  notes_target_height_ = height;
  notes_animation_start_.reset();
  if (notes_tick_ == 0) {
    notes_tick_ = add_tick_callback(sigc::mem_fun(*this, &TaskEditor::stepNotesAnimation));
  }
}

bool TaskEditor::stepNotesAnimation(const Glib::RefPtr<Gdk::FrameClock>& clock) {
  const gint64 now = clock->get_frame_time();
  if (!notes_animation_start_) notes_animation_start_ = now;
  const double total = std::chrono::duration_cast<std::chrono::microseconds>(kNotesHeightAnimation).count();
  const double t = std::clamp((now - *notes_animation_start_) / total, 0.0, 1.0);
  notes_height_ = static_cast<int>(std::lround(notes_from_height_ + (notes_target_height_ - notes_from_height_) *
                                                                        easeInOut(t)));
  notes_box_.set_size_request(-1, notes_height_);
  if (t < 1.0) return true;
  notes_tick_ = 0;
  return false;
}

// --- Saving

void TaskEditor::saveAction(bool skipConflict) {
  if (is_saving_ || closed_) return;
  is_saving_ = true;
  ++save_attempts_;
  ai_note_saves_.setValue(ai_note_saves_.value() + 1);
  detach(runSave(skipConflict, alive_), [log = services_.log](std::exception_ptr error) {
    if (log) log->warning("[TASK_EDITOR] Saving failed: " + describeError(error));
  });
}

Task<void> TaskEditor::runSave(bool skipConflict, Alive alive) {
  std::exception_ptr failure;
  try {
    co_await saveSteps(skipConflict, alive);
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) is_saving_ = false;
  if (failure) std::rethrow_exception(failure);
}

Task<bool> TaskEditor::saveSteps(bool skipConflict, Alive alive) {
  std::shared_ptr<EpochsBloc> store = services_.epochs;
  // 1. The time range.
  if (!time_range_widget_->validate()) {
    redraw();
    co_return false;
  }
  // 2. Access and encryption.
  if (!validateEncryptionSelection()) {
    redraw();
    co_return false;
  }
  // 3. The stored Epoch, read now.
  std::optional<EpochEntity> stored;
  if (opened_.id) {
    std::exception_ptr failure;
    try {
      stored = co_await store->epochById(*opened_.id);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!*alive) co_return false;
    if (failure) {
      showSaveError("Failed to read task before saving", failure);
      co_return false;
    }
    if (!stored) stored = opened_;
    // 4. A note changed elsewhere since the editor opened.
    if (stored->body != opened_.body) {
      showSaveError("Failed to update task", std::make_exception_ptr(EpochStaleWriteException()));
      co_return false;
    }
  }
  // 5. Overlaps with other Epochs.
  if (!skipConflict) {
    std::vector<EpochEntity> found;
    std::exception_ptr failure;
    try {
      found = co_await date_time_range_->conflictDetection();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!*alive) co_return false;
    if (failure) {
      trace("[TASK_EDITOR] The overlap search failed: " + describeError(failure));
      co_return false;
    }
    // A new running Epoch stops the running one at its start, so only a
    // running Epoch that started later can collide with it.
    const bool startsRunning = isNew() && !date_time_range_->end();
    const Instant start = date_time_range_->start() ? date_time_range_->start()->instant() : opened_.start;
    std::erase_if(found, [&](const EpochEntity& other) {
      if (opened_.id && other.id == opened_.id) return true;
      return startsRunning && !other.end && other.start < start;
    });
    if (!found.empty()) {
      conflicts_ = std::move(found);
      conflict_dialog_scheduled_ = false;
      redraw();
      co_return false;
    }
  }
  // 6. to 8. The write.
  const bool isNewEpoch = isNew();
  std::exception_ptr failure;
  try {
    if (isNewEpoch) {
      EpochEntity values = copyValuesFromForm(opened_);
      if (!values.end) {
        co_await store->saveNewEpoch(std::move(values));
      } else {
        co_await store->saveCompletedEpoch(std::move(values));
      }
      if (!*alive) co_return true;
      closeAction();
      co_return true;
    }
    if (!hasChanges()) {
      closeAction();
      co_return true;
    }
    EpochEntity values = copyValuesFromForm(opened_);
    EpochEntity expected = *stored;
    EpochEntity saved = co_await store->updateEpochIfUnchanged(std::move(values), std::move(expected));
    if (!*alive) co_return true;
    applySavedValues(saved);
    closeAction();
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  // 9. The write failed.
  if (*alive) showSaveError(isNewEpoch ? "Failed to save task" : "Failed to update task", failure);
  co_return false;
}

bool TaskEditor::validateEncryptionSelection() {
  if (is_locked_) {
    showMessage("Unlock access to edit this protected entry.");
    return false;
  }
  if (opened_.id && opened_.isEncrypted && isPrivateWithoutWorkspace(opened_)) {
    if (!protection_expected_) {
      showMessage("Encryption settings are still loading. Try saving again.");
      return false;
    }
    if (!*protection_expected_) {
      showMessage("Cannot save: Personal encryption invariant failed. A protected entry exists while protection is off.");
      return false;
    }
  }
  if (sync_enabled_ && !personal_key_available_) {
    showMessage("Set up access before saving while sync is enabled.");
    return false;
  }
  if (selected_workspace_id_ && workspaces_.empty()) {
    showMessage("Add team access before selecting a workspace.");
    return false;
  }
  return true;
}

EpochEntity TaskEditor::copyValuesFromForm(const EpochEntity& epoch) const {
  bool encrypted = false;
  if (selected_workspace_id_) {
    encrypted = true;
  } else if (!epoch.id) {
    encrypted = encrypt_new_private_;
  } else {
    encrypted = epoch.isEncrypted || sync_enabled_;
  }
  EpochEntity values;
  values.id = epoch.id;
  values.category = epoch.category;
  values.projectKey = epoch.projectKey;
  values.projectKeyCanonical = epoch.projectKeyCanonical;
  values.userId = epoch.userId;
  values.title = title_controller_->text();
  values.body = notes_controller_->text();
  values.start = date_time_range_->start() ? date_time_range_->start()->instant() : epoch.start;
  if (date_time_range_->end()) values.end = date_time_range_->end()->instant();
  values.isEncrypted = encrypted;
  if (encrypted) {
    values.encryptedPayload = epoch.encryptedPayload;
    values.dekId = epoch.dekId;
    values.payloadHash = epoch.payloadHash;
  }
  values.visibility = selected_workspace_id_ ? "team" : "private";
  values.workspaceId = selected_workspace_id_;
  values.isBillable = billableValueOf(billable_selection_);
  return values;
}

bool TaskEditor::hasChanges() const {
  if (title_controller_->text() != opened_.title) return true;
  if (notes_controller_->text() != opened_.body) return true;
  if (date_time_range_->hasStartChanged(DateTime::local(opened_.start))) return true;
  if (date_time_range_->hasEndChanged(localOf(opened_.end))) return true;
  if (copyValuesFromForm(opened_).isEncrypted != opened_.isEncrypted) return true;
  if (selected_workspace_id_ != opened_.workspaceId) return true;
  return billableValueOf(billable_selection_) != opened_.isBillable;
}

void TaskEditor::applySavedValues(const EpochEntity& saved) {
  opened_.id = saved.id;
  opened_.title = saved.title;
  opened_.body = saved.body;
  opened_.start = saved.start;
  opened_.end = saved.end;
  opened_.category = saved.category;
  opened_.projectKey = saved.projectKey;
  opened_.projectKeyCanonical = saved.projectKeyCanonical;
  opened_.userId = saved.userId;
  opened_.isEncrypted = saved.isEncrypted;
  opened_.encryptedPayload = saved.encryptedPayload;
  opened_.dekId = saved.dekId;
  opened_.payloadHash = saved.payloadHash;
  opened_.visibility = saved.visibility;
  opened_.workspaceId = saved.workspaceId;
  opened_.isBillable = saved.isBillable;
}

void TaskEditor::showSaveError(const std::string& prefix, const std::exception_ptr& error) {
  if (closed_) return;
  SnackBarMessage message;
  try {
    std::rethrow_exception(error);
  } catch (const EpochStaleWriteException&) {
    message = {kStaleWriteText, AppSnackBarSeverity::error, kErrorDisplayTime};
  } catch (const EncryptedWriteBlockedException& blocked) {
    message = {blocked.event().message, AppSnackBarSeverity::warning, kBlockedDisplayTime};
  } catch (...) {
    message = {prefix + ": " + describeError(error), AppSnackBarSeverity::error, kErrorDisplayTime};
  }
  trace("[TASK_EDITOR] " + prefix + ": " + describeError(error));
  showAppSnackBar(*scaffold_, std::move(message));
}

void TaskEditor::showMessage(const std::string& message) {
  if (closed_) return;
  showAppSnackBar(*scaffold_, SnackBarMessage{message, AppSnackBarSeverity::info, kMessageDisplayTime});
}

void TaskEditor::closeAction() {
  leave([](NavigationService& navigation) { navigation.navigateBack(); }, "Closing the editor");
}

void TaskEditor::leave(std::function<void(NavigationService&)> go, std::string what) {
  if (closed_) return;
  closed_ = true;
  closeConflictDialog();
  // Out of the handler that asked for it: leaving destroys this page.
  Alive alive = alive_;
  std::shared_ptr<NavigationService> navigation = services_.navigation;
  std::shared_ptr<AppLogger> log = services_.log;
  Glib::signal_idle().connect_once([alive, navigation, log, go = std::move(go), what = std::move(what)] {
    if (!*alive) return;
    try {
      go(*navigation);
    } catch (const std::exception& failure) {
      if (log) log->warning("[TASK_EDITOR] " + what + " failed: " + failure.what());
    }
  });
}

// --- Delete

void TaskEditor::deleteAction() {
  if (is_deleting_ || closed_) return;
  is_deleting_ = true;
  detach(runDelete(alive_), [log = services_.log](std::exception_ptr error) {
    if (log) log->warning("[TASK_EDITOR] Deleting failed: " + describeError(error));
  });
}

Task<void> TaskEditor::runDelete(Alive alive) {
  std::shared_ptr<EpochsBloc> store = services_.epochs;
  const EpochEntity epoch = opened_;
  std::exception_ptr failure;
  try {
    co_await store->removeEpoch(epoch);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  is_deleting_ = false;
  if (failure) {
    showSaveError("Failed to delete task", failure);
    co_return;
  }
  closeAction();
}

// --- Related activity

void TaskEditor::openRelatedActivity(const EpochEntity& epoch) {
  leave([epoch](NavigationService& navigation) { navigation.replaceWith("/taskEditor", epoch); },
        "Opening a related activity");
}

// --- Conflicts

void TaskEditor::scheduleConflictDialog() {
  conflict_dialog_scheduled_ = true;
  Alive alive = alive_;
  Glib::signal_idle().connect_once([this, alive] {
    if (*alive && !closed_ && !conflicts_.empty()) showConflictDialog();
  });
}

void TaskEditor::showConflictDialog() {
  closeConflictDialog();
  ConflictDialog::OnAccept accept = [this](std::optional<DateTime> start, std::optional<DateTime> end) {
    const bool any = start.has_value() || end.has_value();
    if (start) date_time_range_->setStart(*start);
    if (end) date_time_range_->setEnd(*end);
    closeConflictDialog();
    conflicts_.clear();
    redraw();
    if (any) saveAction();
  };
  auto manageManually = [this] {
    closeConflictDialog();
    conflicts_.clear();
    redraw();
    saveAction(true);
  };
  auto cancel = [this] {
    closeConflictDialog();
    conflicts_.clear();
    redraw();
  };
  conflict_dialog_ =
      std::make_unique<ConflictDialog>(conflicts_, *date_time_range_, std::move(accept), manageManually, cancel);
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) conflict_dialog_->set_transient_for(*window);
  if (AppFrame* frame = AppFrame::of(*this)) frame->shareThemeWith(*conflict_dialog_);
  // Closed by the window manager or Escape: the same as Cancel.
  conflict_dialog_->signal_delete_event().connect([cancel](GdkEventAny*) {
    cancel();
    return true;
  });
  conflict_dialog_->signal_response().connect([cancel](int response) {
    if (response == Gtk::RESPONSE_DELETE_EVENT || response == Gtk::RESPONSE_CANCEL) cancel();
  });
  conflict_dialog_->show();
}

void TaskEditor::closeConflictDialog() {
  if (!conflict_dialog_) return;
  conflict_dialog_->hide();
  // Its own button may still be on the stack: free it once that returned.
  std::shared_ptr<ConflictDialog> closing(conflict_dialog_.release());
  Glib::signal_idle().connect_once([closing] {});
}

// --- Logging

void TaskEditor::trace(const std::string& line) const {
  if (services_.log) services_.log->trace(line);
}

void TaskEditor::warn(const std::string& line) const {
  if (services_.log) services_.log->warning(line);
}

}  // namespace qv
