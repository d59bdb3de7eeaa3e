#include "quillvane/screens/tracker/widgets/ai_note_epoch_editor_controller.h"

#include <glib.h>

#include <utility>

#include "base/async/combinators.h"
#include "base/async/detach.h"
#include "base/async/errors.h"
#include "base/async/sleep.h"
#include "quillvane/screens/ai_note_settings/ai_connection_dialog_controller.h"
#include "quillvane/services/profile/profile_preference_operation_gate.h"

namespace qv::ai {

namespace {

bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

int characters(const std::string& text) { return static_cast<int>(g_utf8_strlen(text.c_str(), -1)); }

Task<std::string> failAfter(Scheduler& scheduler, Duration limit) {
  co_await qv::detail::TimerAwaiter(scheduler, limit);
  throw TimeoutError();
}

std::string failureMessage(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AiNoteGenerationException& e) {
    return aiNoteGenerationFailureMessage(e.kind());
  } catch (const AiNoteEpochNoteGenerationException& e) {
    return aiNoteEpochNoteGenerationFailureMessage(e.failure());
  } catch (...) {
    return kAiNoteGenerationFailed;
  }
}

}  // namespace

AiNoteEpochEditorController::AiNoteEpochEditorController(AiNoteEpochEditorInputs inputs,
                                                         AiNoteEpochEditorServices services)
    : inputs_(std::move(inputs)), services_(std::move(services)) {
  createServices();
  listenToService();
  note_subscription_ = inputs_.noteController->addListener([this] { handleNoteChanged(); });
  model_subscription_ = model_->addListener([this] { handleModelEdited(); });
  listenToSession();
  startLoad();
}

AiNoteEpochEditorController::~AiNoteEpochEditorController() { dispose(); }

void AiNoteEpochEditorController::dispose() {
  if (!*alive_) return;
  *alive_ = false;
  note_subscription_ = {};
  model_subscription_ = {};
  session_subscriptions_.clear();
  context_subscription_ = {};
  revision_subscription_ = {};
  if (cancellation_) cancellation_->cancel();
  cancellation_.reset();
}

// --- Services and listeners

void AiNoteEpochEditorController::createServices() {
  settings_repository_ = services_.createRepository(inputs_.profileId);
  generation_service_ = services_.createGenerationService(settings_repository_);
}

void AiNoteEpochEditorController::listenToService() {
  context_subscription_ = {};
  revision_subscription_ = {};
  if (!generation_service_) return;
  if (ChangeNotifier* changes = generation_service_->contextChanges()) {
    context_subscription_ = changes->addListener([this] { handleSourceContextChange(); });
  }
  if (ValueNotifier<std::int64_t>* revision = generation_service_->contextRevision()) {
    revision_subscription_ = revision->addListener([this] { handleEvidenceChange(); });
  }
}

void AiNoteEpochEditorController::listenToSession() {
  session_subscriptions_.clear();
  for (ChangeNotifier* signal : services_.defaultSessionChanges) {
    if (signal) session_subscriptions_.push_back(signal->addListener([this] { handleSessionChange(); }));
  }
  for (ChangeNotifier* signal : inputs_.sessionChanges) {
    if (signal) session_subscriptions_.push_back(signal->addListener([this] { handleSessionChange(); }));
  }
}

// --- Currency

bool AiNoteEpochEditorController::profileIsCurrent() const {
  return inputs_.isProfileActive && inputs_.isProfileActive() && inputs_.target.profileId == inputs_.profileId;
}

bool AiNoteEpochEditorController::selectionIsCurrent() const {
  return profileIsCurrent() && inputs_.isSelectionCurrent && inputs_.isSelectionCurrent();
}

bool AiNoteEpochEditorController::sameGenerationContext(const AiNoteEpochNoteTarget& a,
                                                        const AiNoteEpochNoteTarget& b) {
  return a.profileId == b.profileId && a.kind == b.kind && a.id == b.id &&
         a.screenshotEvidenceKey == b.screenshotEvidenceKey && a.title == b.title && a.baseline == b.baseline &&
         a.start == b.start && a.end == b.end;
}

bool AiNoteEpochEditorController::requestIsCurrent(const AiNoteEpochNoteTarget& captured,
                                                   const std::string& note) const {
  if (!*alive_ || !selectionIsCurrent()) return false;
  if (captured.isCurrent) {
    const std::optional<bool> current = captured.isCurrent();
    if (current == false) return false;
  }
  return sameGenerationContext(inputs_.target, captured) && inputs_.noteController->text() == note;
}

// --- Settings and the model selection

const AiNoteNamedConnection* AiNoteEpochEditorController::selectedConnection() const {
  if (!settings_) return nullptr;
  if (selected_connection_id_) return settings_->connectionById(*selected_connection_id_);
  return settings_->defaultConnection();
}

AiNoteStyle AiNoteEpochEditorController::effectiveStyle() const {
  if (style_override_) return *style_override_;
  return settings_ ? settings_->noteStyle() : AiNoteStyle::clientFacingTimesheet;
}

std::optional<AiNoteModelSelection> AiNoteEpochEditorController::selectionFor(const AiNoteSettings& settings) const {
  const AiNoteNamedConnection* connection = selected_connection_id_ ? settings.connectionById(*selected_connection_id_)
                                                                    : settings.defaultConnection();
  const std::string model = trimmed(model_->text());
  if (!connection || model.empty()) return std::nullopt;
  if (selected_connection_id_) return AiNoteModelSelection{connection->id, model};
  const std::optional<AiNoteModelSelection> fallback = settings.defaultModelSelection();
  if (!model_edited_ || !fallback || fallback->modelId == model) return std::nullopt;
  return AiNoteModelSelection{connection->id, model};
}

bool AiNoteEpochEditorController::ready() const {
  return settings_ && !loading_settings_ && selectedConnection() && !isBlank(model_->text());
}

void AiNoteEpochEditorController::startLoad() {
  detach(loadSettings(), [](std::exception_ptr) {});
}

Task<void> AiNoteEpochEditorController::loadSettings() {
  Alive alive = alive_;
  const std::int64_t serial = ++settings_load_serial_;
  loading_settings_ = true;
  settings_error_.reset();
  notifyListeners();
  std::shared_ptr<AiNoteSettingsRepository> repository = settings_repository_;
  std::optional<AiNoteSettings> loaded;
  bool failed = false;
  try {
    loaded = co_await repository->load();
  } catch (...) {
    failed = true;
  }
  if (!*alive || serial != settings_load_serial_) co_return;
  if (failed) {
    loading_settings_ = false;
    settings_error_ = kAiNoteSettingsLoadFailed;
    notifyListeners();
    co_return;
  }
  // A load for a profile that is gone leaves the card waiting.
  if (!profileIsCurrent()) co_return;
  settings_ = std::move(*loaded);
  loading_settings_ = false;
  if (selected_connection_id_ && !settings_->connectionById(*selected_connection_id_)) {
    selected_connection_id_.reset();
    model_edited_ = false;
  }
  refreshModelField();
  notifyListeners();
}

void AiNoteEpochEditorController::refreshModelField() {
  if (model_edited_) return;
  const AiNoteNamedConnection* connection = selectedConnection();
  setModelText(connection ? connection->defaultModelId : std::string());
}

void AiNoteEpochEditorController::setModelText(const std::string& text) {
  setting_model_ = true;
  model_->setText(text);
  setting_model_ = false;
}

void AiNoteEpochEditorController::handleModelEdited() {
  if (setting_model_) return;
  model_edited_ = true;
  notifyListeners();
}

// --- The note field

AiNoteFieldValue AiNoteEpochEditorController::fieldValue() const {
  AiNoteFieldValue value;
  value.text = inputs_.noteController->text();
  if (hooks_.readSelection) {
    std::tie(value.selectionStart, value.selectionEnd) = hooks_.readSelection();
  } else {
    const int end = characters(value.text);
    value.selectionStart = std::min(plain_selection_.first, end);
    value.selectionEnd = std::min(plain_selection_.second, end);
  }
  return value;
}

void AiNoteEpochEditorController::setFieldValue(const AiNoteFieldValue& value) {
  applying_note_ = true;
  inputs_.noteController->setText(value.text);
  if (hooks_.select) {
    hooks_.select(value.selectionStart, value.selectionEnd);
  } else {
    plain_selection_ = {value.selectionStart, value.selectionEnd};
  }
  applying_note_ = false;
}

void AiNoteEpochEditorController::handleNoteChanged() {
  if (applying_note_) return;
  if (!hooks_.readSelection) {
    const int end = characters(inputs_.noteController->text());
    plain_selection_ = {end, end};
  }
  if (generating_ && note_at_start_ && inputs_.noteController->text() != *note_at_start_) {
    invalidateRequest(true, kAiNoteChangedDuringGeneration);
    return;
  }
  if (undo_text_ && inputs_.noteController->text() != *undo_text_) clearUndo();
  notifyListeners();
}

// --- Generating

void AiNoteEpochEditorController::pressMain() {
  if (!mainEnabled()) return;
  switch (mainAction()) {
    case MainAction::cancel: cancelGeneration(); break;
    case MainAction::improve: generate(AiNoteEpochNoteMode::improve); break;
    case MainAction::generate: generate(AiNoteEpochNoteMode::draft); break;
    case MainAction::setUp: openSettings(); break;
  }
}

void AiNoteEpochEditorController::generate(AiNoteEpochNoteMode mode) {
  if (generating_ || !selectionIsCurrent()) return;
  detach(runGenerate(this, alive_, mode), [](std::exception_ptr) {});
}

Task<std::string> AiNoteEpochEditorController::limited(Task<std::string> work) {
  Scheduler& scheduler = services_.scheduler ? *services_.scheduler : Scheduler::current();
  std::vector<Task<std::string>> racers;
  racers.push_back(std::move(work));
  racers.push_back(failAfter(scheduler, services_.timeLimit));
  AnyResult<std::string> first = co_await whenAny(std::move(racers));
  co_return std::move(first.value);
}

Task<void> AiNoteEpochEditorController::runGenerate(AiNoteEpochEditorController* self, Alive alive,
                                                    AiNoteEpochNoteMode mode) {
  // 2. Capture what the request is bound to.
  const std::int64_t serial = ++self->request_serial_;
  const AiNoteEpochNoteTarget captured = self->inputs_.target;
  const AiNoteFieldValue before = self->fieldValue();
  const std::string note = before.text;
  AiNoteGenerationCancellation cancellation;
  self->cancellation_ = cancellation;
  self->note_at_start_ = note;
  self->generating_ = true;
  self->last_request_.reset();
  self->status_message_.reset();
  self->notifyListeners();
  auto stillOurs = [self, alive, serial, cancellation, captured, note] {
    return *alive && !cancellation.isCancelled() && self->request_serial_ == serial &&
           self->requestIsCurrent(captured, note);
  };
  std::optional<std::string> proposed;
  std::exception_ptr failure;
  bool timedOut = false;
  try {
    // 3.-5. Fresh settings.
    std::shared_ptr<AiNoteSettingsRepository> repository = self->settings_repository_;
    AiNoteSettings settings = co_await repository->load();
    if (stillOurs()) {
      self->settings_ = settings;
      self->refreshModelField();
      // 6. The model selection.
      const std::optional<AiNoteModelSelection> selection = self->selectionFor(settings);
      const bool noConnection = !self->selectedConnection() || isBlank(self->model_->text());
      if (noConnection || (!selection && !settings.defaultModelSelection())) {
        throw AiNoteEpochNoteGenerationException(AiNoteEpochNoteGenerationFailure::connectionUnavailable);
      }
      // 7.-8. The request.
      AiNoteEpochNoteRequest request;
      request.target = captured;
      request.target.note = mode == AiNoteEpochNoteMode::improve ? note : std::string();
      request.mode = mode;
      request.selection = selection;
      request.instructions = self->instructions_->text();
      request.noteStyle = self->style_override_;
      request.isCurrent = stillOurs;
      AiNoteEpochNoteGenerationService::RequestPrepared prepared = [self, stillOurs](
                                                                       const AiNoteGenerationRequest& built) {
        if (!stillOurs()) return;
        self->last_request_ = built;
        self->notifyListeners();
      };
      // 9. At most the time limit.
      std::shared_ptr<AiNoteEpochNoteGenerationService> service = self->generation_service_;
      Task<std::string> work = service->generate(std::move(request), cancellation, std::move(prepared));
      proposed = co_await self->limited(std::move(work));
    }
  } catch (const TimeoutError&) {
    timedOut = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (proposed && stillOurs()) {
    // 10. Write the answer.
    self->applyNote(*proposed, before);
  } else if (timedOut) {
    // 11. Failures.
    cancellation.cancel();
    if (self->request_serial_ == serial) self->status_message_ = kAiNoteTimedOut;
  } else if (failure && self->request_serial_ == serial && !cancellation.isCancelled()) {
    bool cancelled = false;
    try {
      std::rethrow_exception(failure);
    } catch (const AiNoteGenerationCancelledException&) {
      cancelled = true;
    } catch (...) {
    }
    if (!cancelled) self->status_message_ = failureMessage(failure);
  }
  // 12. Clean up.
  if (self->request_serial_ == serial) {
    self->generating_ = false;
    self->cancellation_.reset();
    self->note_at_start_.reset();
  }
  self->notifyListeners();
}

void AiNoteEpochEditorController::applyNote(const std::string& note, const AiNoteFieldValue& before) {
  const int end = characters(note);
  setFieldValue(AiNoteFieldValue{note, end, end});
  if (selectionIsCurrent()) {
    undo_value_ = before;
    undo_text_ = note;
  }
}

void AiNoteEpochEditorController::invalidateRequest(bool clearUndoToo, std::optional<std::string> message) {
  last_request_.reset();
  ++request_serial_;
  if (cancellation_) cancellation_->cancel();
  cancellation_.reset();
  note_at_start_.reset();
  if (!*alive_) return;
  generating_ = false;
  status_message_ = std::move(message);
  if (clearUndoToo) clearUndo();
  notifyListeners();
}

void AiNoteEpochEditorController::cancelGeneration() {
  if (!generating_) return;
  invalidateRequest(false, std::nullopt);
}

void AiNoteEpochEditorController::clearUndo() {
  undo_value_.reset();
  undo_text_.reset();
}

// --- Signals

void AiNoteEpochEditorController::handleSessionChange() {
  if (selectionIsCurrent()) {
    notifyListeners();
    return;
  }
  invalidateRequest(true, profileIsCurrent() ? kAiNoteSelectionChanged : kAiNoteCardProfileChanged);
}

void AiNoteEpochEditorController::handleSourceContextChange() {
  bool stale = !selectionIsCurrent();
  if (!stale && inputs_.target.isCurrent) stale = inputs_.target.isCurrent() == false;
  if (stale) invalidateRequest(true, kAiNoteEvidenceChanged);
}

void AiNoteEpochEditorController::handleEvidenceChange() {
  if (inputs_.target.kind == AiNoteEpochNoteTargetKind::epoch) {
    invalidateRequest(true, kAiNoteEvidenceChanged);
    return;
  }
  handleSourceContextChange();
}

// --- Host rebuilds

void AiNoteEpochEditorController::update(AiNoteEpochEditorInputs next) {
  if (!*alive_) return;
  const bool controllerChanged = next.noteController != inputs_.noteController;
  const bool savedChanged = next.savedNote != inputs_.savedNote;
  const bool profileChanged = next.profileId != inputs_.profileId;
  const bool itemChanged = profileChanged || next.target.id != inputs_.target.id;
  const bool contextChanged = !itemChanged && !sameGenerationContext(next.target, inputs_.target);
  const bool signalsChanged = next.sessionChanges != inputs_.sessionChanges;
  const AiNoteEpochEditorInputs previous = inputs_;
  inputs_ = std::move(next);
  const bool staleWhileGenerating = generating_ && !selectionIsCurrent();
  if (contextChanged) {
    invalidateRequest(true, kAiNoteContextChanged);
  } else if (controllerChanged || savedChanged || staleWhileGenerating || itemChanged) {
    invalidateRequest(true, std::nullopt);
  }
  if (controllerChanged) {
    note_subscription_ = inputs_.noteController->addListener([this] { handleNoteChanged(); });
  }
  if (signalsChanged) listenToSession();
  if (itemChanged) {
    selected_connection_id_.reset();
    style_override_.reset();
    model_edited_ = false;
    settings_.reset();
    settings_error_.reset();
    if (profileChanged) {
      createServices();
      listenToService();
    }
    startLoad();
  }
  notifyListeners();
}

// --- Options

void AiNoteEpochEditorController::toggleInstructions() {
  if (generating_ || !selectionIsCurrent()) return;
  instructions_expanded_ = !instructions_expanded_;
  if (hooks_.focusInstructions) hooks_.focusInstructions(instructions_expanded_);
  notifyListeners();
}

void AiNoteEpochEditorController::toggleOptions() {
  if (!optionsEnabled()) return;
  options_expanded_ = !options_expanded_;
  notifyListeners();
}

void AiNoteEpochEditorController::selectConnection(const std::string& value) {
  if (!settings_) return;
  if (value == kAiNoteUseDefaultConnection) {
    selected_connection_id_.reset();
  } else {
    selected_connection_id_ = value;
  }
  model_edited_ = false;
  const AiNoteNamedConnection* connection = selectedConnection();
  setModelText(connection ? connection->defaultModelId : std::string());
  last_request_.reset();
  status_message_.reset();
  notifyListeners();
}

void AiNoteEpochEditorController::selectNoteStyle(const std::string& value) {
  if (!settings_) return;
  if (value == kAiNoteUseDefaultStyle) {
    style_override_.reset();
  } else {
    for (AiNoteStyle style : {AiNoteStyle::clientFacingTimesheet, AiNoteStyle::activitySummary}) {
      if (storedName(style) == value) style_override_ = style;
    }
  }
  last_request_.reset();
  status_message_.reset();
  notifyListeners();
}

void AiNoteEpochEditorController::copyFullPrompt() {
  if (!copyPromptEnabled()) return;
  const AiNoteGenerationRequest& request = *last_request_;
  std::string text = "SYSTEM\n" + request.baseInstructions() + "\n\nUSER\n" + request.text();
  if (!request.images().empty()) {
    text += "\n\nAttached screenshots: " + std::to_string(request.images().size()) +
            " (image data is not included in copied text).";
  }
  try {
    if (!hooks_.copyToClipboard) throw std::runtime_error("No clipboard");
    hooks_.copyToClipboard(text);
  } catch (...) {
    status_message_ = kAiNoteCopyFailed;
    notifyListeners();
    return;
  }
  if (hooks_.showNotice) hooks_.showNotice(kAiNotePromptCopied);
}

void AiNoteEpochEditorController::undoGeneration() {
  if (!undoEnabled() || !undo_text_ || inputs_.noteController->text() != *undo_text_) return;
  const AiNoteFieldValue value = *undo_value_;
  setFieldValue(value);
  clearUndo();
  status_message_.reset();
  notifyListeners();
}

void AiNoteEpochEditorController::openSettings() {
  if (!selectionIsCurrent() || !hooks_.openSettings) return;
  detach(runOpenSettings(alive_), [](std::exception_ptr) {});
}

Task<void> AiNoteEpochEditorController::runOpenSettings(Alive alive) {
  std::shared_ptr<AiNoteSettingsRepository> repository = settings_repository_;
  std::function<Task<void>(std::shared_ptr<AiNoteSettingsRepository>)> open = hooks_.openSettings;
  co_await open(repository);
  if (!*alive || !selectionIsCurrent()) co_return;
  co_await loadSettings();
}

// --- What the card shows

AiNoteEpochEditorController::MainAction AiNoteEpochEditorController::mainAction() const {
  if (generating_) return MainAction::cancel;
  if (ready()) return isBlank(inputs_.noteController->text()) ? MainAction::generate : MainAction::improve;
  return MainAction::setUp;
}

std::string AiNoteEpochEditorController::mainLabel() const {
  switch (mainAction()) {
    case MainAction::cancel: return "Cancel";
    case MainAction::improve: return "Improve";
    case MainAction::generate: return "Generate";
    case MainAction::setUp: break;
  }
  return "Set up AI";
}

std::string AiNoteEpochEditorController::mainTooltip() const {
  switch (mainAction()) {
    case MainAction::cancel: return "Cancel note generation";
    case MainAction::improve: return "Improve note";
    case MainAction::generate: return "Generate note";
    case MainAction::setUp: break;
  }
  return "Set up AI";
}

bool AiNoteEpochEditorController::mainEnabled() const { return selectionIsCurrent() && !loading_settings_; }

bool AiNoteEpochEditorController::instructionsToggleEnabled() const {
  return !generating_ && !loading_settings_ && selectionIsCurrent();
}

std::string AiNoteEpochEditorController::instructionsToggleTooltip() const {
  return instructions_expanded_ ? "Hide writing instructions" : "Add writing instructions";
}

bool AiNoteEpochEditorController::instructionsFieldEnabled() const { return !generating_ && selectionIsCurrent(); }

bool AiNoteEpochEditorController::styleMenuEnabled() const {
  return !generating_ && !loading_settings_ && selectionIsCurrent() && settings_.has_value();
}

std::string AiNoteEpochEditorController::styleTooltip() const {
  if (!settings_) return "Note style: unavailable";
  return "Note style: " + std::string(label(effectiveStyle()));
}

std::vector<AiNoteEpochEditorController::MenuItem> AiNoteEpochEditorController::styleItems() const {
  const AiNoteStyle profileStyle = settings_ ? settings_->noteStyle() : AiNoteStyle::clientFacingTimesheet;
  std::vector<MenuItem> items;
  items.push_back({kAiNoteUseDefaultStyle, "Default (" + std::string(label(profileStyle)) + ")", !style_override_});
  for (AiNoteStyle style : {AiNoteStyle::clientFacingTimesheet, AiNoteStyle::activitySummary}) {
    items.push_back({std::string(storedName(style)), std::string(label(style)), style_override_ == style});
  }
  return items;
}

std::string AiNoteEpochEditorController::contextDescription() const {
  std::string text;
  if (settings_) {
    text = "Style: " + std::string(label(effectiveStyle())) +
           ". Work-focused writes a client-facing summary grounded in work. Neutral activity summary describes "
           "observed activity without assuming it was work. Default follows the profile style (" +
           std::string(label(settings_->noteStyle())) +
           "); a selected override applies only in this inspector session. ";
  }
  const AiNoteNamedConnection* connection = selectedConnection();
  if (!connection) return text + "Set up an AI connection before sending a note request.";
  const std::string model = trimmed(model_->text());
  text += "Sent to " + connection->name + " (" + aiNoteProviderName(connection->provider) + "), model " +
          (model.empty() ? std::string("unavailable") : model) + ": " +
          (inputs_.target.kind == AiNoteEpochNoteTargetKind::suggestion ? "this suggestion\u2019s eligible activity"
                                                                         : "this entry\u2019s activity") +
          (isBlank(inputs_.noteController->text()) ? "" : " and the current note") + ". " +
          (settings_ && settings_->includeScreenshots()
               ? "Privacy-eligible screenshots may also be sent with the selected activity."
               : "Screenshots are excluded.") +
          " Saved writing instructions and any one-off instructions are sent. Connection and model changes apply only "
          "to this inspector session.";
  return text;
}

bool AiNoteEpochEditorController::optionsEnabled() const { return !generating_ && selectionIsCurrent(); }

std::vector<AiNoteEpochEditorController::MenuItem> AiNoteEpochEditorController::connectionItems() const {
  std::vector<MenuItem> items;
  const AiNoteNamedConnection* fallback = settings_ ? settings_->defaultConnection() : nullptr;
  items.push_back({kAiNoteUseDefaultConnection,
                   "Use default \u00b7 " + (fallback ? fallback->name : std::string("not configured")),
                   !selected_connection_id_});
  if (!settings_) return items;
  for (const AiNoteNamedConnection& connection : settings_->connections()) {
    items.push_back({connection.id, connection.name + " \u00b7 " + aiNoteProviderName(connection.provider),
                     selected_connection_id_ == connection.id});
  }
  return items;
}

bool AiNoteEpochEditorController::copyPromptEnabled() const { return last_request_.has_value() && selectionIsCurrent(); }

bool AiNoteEpochEditorController::settingsButtonEnabled() const { return !generating_ && selectionIsCurrent(); }

bool AiNoteEpochEditorController::undoEnabled() const {
  return undo_value_.has_value() && !generating_ && selectionIsCurrent();
}

std::string AiNoteEpochEditorController::statusText() const {
  if (status_message_) return *status_message_;
  if (settings_error_) return *settings_error_;
  if (generating_) return "Generating\u2026";
  if (inputs_.noteController->text() != inputs_.savedNote) {
    return undo_value_ ? "AI edit \u00b7 Unsaved changes" : "Unsaved changes";
  }
  return {};
}

bool AiNoteEpochEditorController::statusIsError() const {
  return status_message_.has_value() || settings_error_.has_value();
}

}  // namespace qv::ai
