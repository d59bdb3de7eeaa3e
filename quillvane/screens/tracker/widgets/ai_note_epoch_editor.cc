#include "quillvane/screens/tracker/widgets/ai_note_epoch_editor.h"

#include <utility>

#include "base/async/detach.h"
#include "base/http/http_client.h"
#include "quillvane/config/app_config.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/ai_note_settings/ai_note_settings_page.h"
#include "quillvane/screens/tracker/compact_button.h"
#include "quillvane/screens/tracking_settings/full_screen_route.h"
#include "quillvane/services/ai/ai_note_api_provider_adapter.h"
#include "quillvane/services/ai/ai_note_generation_router.h"
#include "quillvane/services/ai/codex/codex_app_server_service.h"
#include "quillvane/services/autotracking/review/accepted_evidence.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/navigation/navigation_service.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv::ai {

namespace {

void key(Gtk::Widget& widget, const std::string& name) {
  widget.set_name(name);
  widget.get_accessible()->set_name(name);
}

void addClass(Gtk::Widget& widget, const char* name) { widget.get_style_context()->add_class(name); }

// A session without a review has no accepted activity to read.
class NoReviewActivitySource final : public AiNoteEpochActivitySource {
 public:
  Task<std::vector<AiNoteEpochActivity>> readAcceptedActivity(std::string, std::string) override {
    throw AiNoteEpochNoteGenerationException(AiNoteEpochNoteGenerationFailure::contextUnavailable);
    co_return {};
  }
};

int offsetOf(const Gtk::TextIter& iter) { return iter.get_offset(); }

}  // namespace

AiNoteEpochEditorServices aiNoteEpochEditorSessionServices() {
  AiNoteEpochEditorServices services;
  services.createRepository = [](const std::string& profileId) {
    return std::make_shared<AiNoteSettingsRepository>(
        profileId, SharedPreferencesProfilePreferenceStore(Di::find<PreferenceStore>()), secureStorage());
  };
  services.createGenerationService = [](std::shared_ptr<AiNoteSettingsRepository> repository) {
    std::shared_ptr<const AppConfig> config = Di::find<AppConfig>();
    const ApiProviderDefaults defaults = apiProviderDefaultsFor(
        config ? config->aiProviders() : AiProviderHostsConfig{"api.openai.com", "api.anthropic.com"});
    auto api = std::make_shared<ApiProviderAiNoteGenerationAdapter>(std::make_shared<HttpClient>(), defaults);
    std::shared_ptr<AiNoteGenerationAdapterRouter> router =
        makeAiNoteGenerationRouter(api, CodexAppServerService::shared());
    std::shared_ptr<AiNoteEpochActivitySource> source;
    if (auto review = Di::find<autotracking::AutotrackingReviewService>()) {
      source = std::make_shared<autotracking::AutotrackingAcceptedEpochActivitySource>(review);
    } else {
      source = std::make_shared<NoReviewActivitySource>();
    }
    return std::make_shared<AiNoteEpochNoteGenerationService>(
        std::move(repository), std::move(router), std::move(source),
        []() -> std::optional<std::string> { return Di::activeProfileId(); });
  };
  services.defaultSessionChanges.push_back(&Di::sessionGeneration());
  if (const auto& coordinator = Di::autotracking()) services.defaultSessionChanges.push_back(&coordinator->state());
  return services;
}

bool aiNoteEpochEditorAvailable(const std::optional<AiNoteEpochEditorServices>& services) {
  return services.has_value() || Di::find<PreferenceStore>() != nullptr;
}

AiNoteEpochEditor::AiNoteEpochEditor(AiNoteEpochEditorInputs inputs, Gtk::Widget& noteField, Gtk::TextView* noteText,
                                     Options options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6), options_(std::move(options)), note_text_(noteText) {
  AiNoteEpochEditorServices services =
      options_.services ? std::move(*options_.services) : aiNoteEpochEditorSessionServices();
  controller_ = std::make_shared<AiNoteEpochEditorController>(std::move(inputs), std::move(services));
  AiNoteEpochEditorController::Hooks hooks;
  if (note_text_) {
    hooks.readSelection = [this] {
      Gtk::TextIter start;
      Gtk::TextIter end;
      Glib::RefPtr<Gtk::TextBuffer> buffer = note_text_->get_buffer();
      if (!buffer->get_selection_bounds(start, end)) {
        start = end = buffer->get_insert()->get_iter();
      }
      return std::make_pair(offsetOf(start), offsetOf(end));
    };
    hooks.select = [this](int from, int to) {
      Glib::RefPtr<Gtk::TextBuffer> buffer = note_text_->get_buffer();
      buffer->select_range(buffer->get_iter_at_offset(from), buffer->get_iter_at_offset(to));
    };
  }
  hooks.copyToClipboard = [this](const std::string& text) {
    Glib::RefPtr<Gtk::Clipboard> clipboard = Gtk::Clipboard::get_for_display(get_display(), GDK_SELECTION_CLIPBOARD);
    if (!clipboard) throw std::runtime_error("No clipboard");
    clipboard->set_text(text);
    clipboard->store();
  };
  hooks.showNotice = [this](const std::string& message) {
    showAppSnackBar(*this, SnackBarMessage{message, AppSnackBarSeverity::info, std::chrono::seconds(4)});
  };
  hooks.openSettings = [this](std::shared_ptr<AiNoteSettingsRepository> repository) {
    return pushSettings(std::move(repository));
  };
  hooks.focusInstructions = [this, alive = alive_](bool open) {
    if (!open) {
      if (instructions_field_->inputWidget().has_focus()) main_.grab_focus();
      return;
    }
    Glib::signal_idle().connect_once([this, alive] {
      if (!*alive || !controller_->instructionsExpanded() || !controller_->instructionsFieldEnabled()) return;
      instructions_field_->inputWidget().grab_focus();
    });
  };
  controller_->attach(std::move(hooks));
  build(noteField);
  subscription_ = controller_->addListener([this] { refresh(); });
  refresh();
}

AiNoteEpochEditor::~AiNoteEpochEditor() {
  *alive_ = false;
  subscription_ = {};
  controller_->dispose();
  note_slot_.foreach([this](Gtk::Widget& child) { note_slot_.remove(child); });
}

Gtk::Button& AiNoteEpochEditor::contextInfo() { return *context_info_; }

void AiNoteEpochEditor::build(Gtk::Widget& noteField) {
  key(*this, "ai-note-inline-editor");
  // 1. The header.
  key(header_, "ai-note-header");
  title_.set_xalign(0);
  addClass(title_, "qv-body");
  header_.pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  key(main_actions_, "ai-note-main-actions");
  main_spinner_.set_size_request(16, 16);
  main_content_.pack_start(main_icon_, Gtk::PACK_SHRINK);
  main_content_.pack_start(main_spinner_, Gtk::PACK_SHRINK);
  main_content_.pack_start(main_label_, Gtk::PACK_SHRINK);
  main_.add(main_content_);
  addClass(main_, "qv-text");
  main_.signal_clicked().connect([this] { controller_->pressMain(); });
  main_actions_.pack_start(main_, Gtk::PACK_SHRINK);
  instructions_arrow_.set_pixel_size(16);
  instructions_toggle_.add(instructions_arrow_);
  instructions_toggle_.set_relief(Gtk::RELIEF_NONE);
  useCompactSides(instructions_toggle_);
  key(instructions_toggle_, "ai-note-instructions-toggle");
  instructions_toggle_.get_accessible()->set_description("Writing instructions");
  instructions_toggle_.signal_clicked().connect([this] { controller_->toggleInstructions(); });
  main_actions_.pack_start(instructions_toggle_, Gtk::PACK_SHRINK);
  style_icon_.set_from_icon_name("format-justify-left-symbolic", Gtk::ICON_SIZE_BUTTON);
  style_.add(style_icon_);
  style_.set_relief(Gtk::RELIEF_NONE);
  style_.set_popup(style_menu_);
  main_actions_.pack_start(style_, Gtk::PACK_SHRINK);
  header_.pack_start(main_actions_, Gtk::PACK_SHRINK);
  context_info_ = std::make_unique<AiNoteHelpButton>(controller_->contextDescription(), "ai-note-context-info",
                                                     "ai-note-context-info");
  context_info_->get_accessible()->set_description("AI note request details");
  header_.pack_start(*context_info_, Gtk::PACK_SHRINK);
  pack_start(header_, Gtk::PACK_SHRINK);

  // 2. The one-off instruction.
  QVTextField::Options instructions;
  instructions.keyboardType = KeyboardType::multiline;
  instructions.minLines = 1;
  instructions_field_ = std::make_unique<QVTextField>(
      std::shared_ptr<TextController>(controller_, &controller_->instructionsController()), 3, std::move(instructions));
  key(*instructions_field_, "ai-note-one-off-instructions");
  instructions_field_->inputWidget().get_accessible()->set_name("ai-note-one-off-instructions");
  instructions_label_.set_xalign(0);
  addClass(instructions_label_, "qv-body-secondary");
  instructions_box_.pack_start(instructions_label_, Gtk::PACK_SHRINK);
  instructions_box_.pack_start(*instructions_field_, Gtk::PACK_SHRINK);
  // Shown and hidden as a whole: its parts are visible from the start.
  instructions_box_.show_all_children();
  instructions_box_.set_no_show_all(true);
  pack_start(instructions_box_, Gtk::PACK_SHRINK);

  // 3. The host's field.
  note_slot_.pack_start(noteField, Gtk::PACK_EXPAND_WIDGET);
  pack_start(note_slot_, Gtk::PACK_SHRINK);

  // 4. and 5. The request options.
  key(options_toggle_, "ai-note-options");
  addClass(options_toggle_, "qv-text");
  options_toggle_.set_halign(Gtk::ALIGN_START);
  options_toggle_.signal_clicked().connect([this] { controller_->toggleOptions(); });
  options_row_.pack_start(options_toggle_, Gtk::PACK_SHRINK);
  pack_start(options_row_, Gtk::PACK_SHRINK);
  key(options_panel_, "ai-note-options-panel");
  options_title_.set_xalign(0);
  addClass(options_title_, "qv-body");
  connection_label_.set_xalign(0);
  model_label_.set_xalign(0);
  addClass(connection_label_, "qv-body-secondary");
  addClass(model_label_, "qv-body-secondary");
  key(connection_, "ai-note-model-connection");
  connection_.signal_changed().connect([this] {
    if (updating_) return;
    const int row = connection_.get_active_row_number();
    if (row >= 0 && row < static_cast<int>(connection_values_.size())) controller_->selectConnection(connection_values_[row]);
  });
  QVTextField::Options model;
  model_field_ = std::make_unique<QVTextField>(
      std::shared_ptr<TextController>(controller_, &controller_->modelController()), 1, std::move(model));
  model_field_->set_name("ai-note-model-id");
  model_field_->inputWidget().get_accessible()->set_name("ai-note-model-id");
  key(copy_prompt_, "ai-note-copy-prompt");
  copy_prompt_.signal_clicked().connect([this] { controller_->copyFullPrompt(); });
  settings_.set_name("ai-note-open-settings");
  settings_.signal_clicked().connect([this] { controller_->openSettings(); });
  for (Gtk::Button* button : {&copy_prompt_, &settings_}) addClass(*button, "qv-text");
  options_buttons_.pack_start(copy_prompt_, Gtk::PACK_SHRINK);
  options_buttons_.pack_start(settings_, Gtk::PACK_SHRINK);
  options_panel_.pack_start(options_title_, Gtk::PACK_SHRINK);
  options_panel_.pack_start(connection_label_, Gtk::PACK_SHRINK);
  options_panel_.pack_start(connection_, Gtk::PACK_SHRINK);
  options_panel_.pack_start(model_label_, Gtk::PACK_SHRINK);
  options_panel_.pack_start(*model_field_, Gtk::PACK_SHRINK);
  options_panel_.pack_start(options_buttons_, Gtk::PACK_SHRINK);
  options_panel_.show_all_children();
  options_panel_.set_no_show_all(true);
  pack_start(options_panel_, Gtk::PACK_SHRINK);

  // 6. The status row.
  key(status_row_, "ai-note-status");
  status_.set_xalign(0);
  status_.set_line_wrap(true);
  status_.get_accessible()->set_role(Atk::ROLE_STATUSBAR);  // read out as it changes
  addClass(status_, "qv-body-secondary");
  key(undo_, "ai-note-undo");
  addClass(undo_, "qv-text");
  undo_.signal_clicked().connect([this] { controller_->undoGeneration(); });
  status_row_.pack_start(status_, Gtk::PACK_EXPAND_WIDGET);
  status_row_.pack_start(undo_, Gtk::PACK_SHRINK);
  status_row_.show_all_children();
  status_row_.set_no_show_all(true);
  pack_start(status_row_, Gtk::PACK_SHRINK);
  show_all_children();
}

void AiNoteEpochEditor::refresh() {
  if (!*alive_) return;
  AiNoteEpochEditorController& c = *controller_;
  updating_ = true;
  // The main button keeps one key per role.
  key(main_, c.generating() ? "ai-note-cancel" : "ai-note-generate");
  main_label_.set_text(c.mainLabel());
  main_.set_tooltip_text(c.mainTooltip());
  main_.set_sensitive(c.mainEnabled());
  const char* icon = "document-edit-symbolic";
  if (c.mainAction() == AiNoteEpochEditorController::MainAction::setUp) icon = "emblem-system-symbolic";
  if (c.mainAction() == AiNoteEpochEditorController::MainAction::cancel) icon = "process-stop-symbolic";
  main_icon_.set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  main_icon_.set_visible(!c.mainBusy());
  main_spinner_.set_visible(c.mainBusy());
  if (c.mainBusy()) {
    main_spinner_.start();
  } else {
    main_spinner_.stop();
  }

  instructions_arrow_.set_from_icon_name(c.instructionsExpanded() ? "pan-up-symbolic" : "pan-down-symbolic",
                                         Gtk::ICON_SIZE_BUTTON);
  instructions_toggle_.set_tooltip_text(c.instructionsToggleTooltip());
  instructions_toggle_.set_sensitive(c.instructionsToggleEnabled());
  instructions_toggle_.get_accessible()->set_description(c.instructionsExpanded() ? "Writing instructions, expanded"
                                                                                  : "Writing instructions, collapsed");
  atk_object_notify_state_change(instructions_toggle_.get_accessible()->gobj(), ATK_STATE_EXPANDED,
                                 c.instructionsExpanded());
  key(style_, c.styleKey());
  style_.set_tooltip_text(c.styleTooltip());
  style_.set_sensitive(c.styleMenuEnabled());
  rebuildStyleMenu();
  context_info_->setMessage(c.contextDescription());

  instructions_box_.set_visible(c.instructionsExpanded());
  instructions_field_->set_sensitive(c.instructionsFieldEnabled());

  options_toggle_.set_label(c.optionsLabel());
  options_toggle_.set_sensitive(c.optionsEnabled());
  options_panel_.set_visible(c.optionsExpanded());
  rebuildConnections();
  connection_.set_sensitive(c.connectionMenuEnabled());
  model_field_->set_sensitive(c.modelFieldEnabled());
  copy_prompt_.set_sensitive(c.copyPromptEnabled());
  settings_.set_sensitive(c.settingsButtonEnabled());

  const std::string status = c.statusText();
  status_.set_text(status);
  status_.set_visible(!status.empty());
  Glib::RefPtr<Gtk::StyleContext> style = status_.get_style_context();
  if (c.statusIsError()) {
    style->add_class("qv-error-text");
    style->remove_class("qv-body-secondary");
  } else {
    style->remove_class("qv-error-text");
    style->add_class("qv-body-secondary");
  }
  undo_.set_visible(c.undoVisible());
  undo_.set_sensitive(c.undoEnabled());
  status_row_.set_visible(c.statusRowVisible());
  updating_ = false;
}

void AiNoteEpochEditor::rebuildStyleMenu() {
  const std::vector<AiNoteEpochEditorController::MenuItem> items = controller_->styleItems();
  std::string signature;
  for (const auto& item : items) signature += item.value + (item.checked ? "*" : "") + item.label + "|";
  if (signature == style_signature_) return;
  style_signature_ = signature;
  for (Gtk::Widget* child : style_menu_.get_children()) {
    style_menu_.remove(*child);
    delete child;
  }
  for (const auto& item : items) {
    auto* entry = Gtk::make_managed<Gtk::CheckMenuItem>(item.label);
    entry->set_draw_as_radio(true);
    entry->set_active(item.checked);
    entry->get_accessible()->set_name(item.label);
    entry->signal_activate().connect([this, value = item.value] {
      if (updating_) return;
      Glib::signal_idle().connect_once([this, value, alive = alive_] {
        if (*alive) controller_->selectNoteStyle(value);
      });
    });
    style_menu_.append(*entry);
  }
  style_menu_.show_all();
}

void AiNoteEpochEditor::rebuildConnections() {
  const std::vector<AiNoteEpochEditorController::MenuItem> items = controller_->connectionItems();
  std::string signature;
  int active = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    signature += items[i].value + "=" + items[i].label + "|";
    if (items[i].checked) active = static_cast<int>(i);
  }
  if (signature != connections_signature_) {
    connections_signature_ = signature;
    connection_.remove_all();
    connection_values_.clear();
    for (const auto& item : items) {
      connection_.append(item.label);
      connection_values_.push_back(item.value);
    }
  }
  if (connection_.get_active_row_number() != active) connection_.set_active(active);
}

Task<void> AiNoteEpochEditor::pushSettings(std::shared_ptr<AiNoteSettingsRepository> repository) {
  if (options_.openSettings) {
    co_await options_.openSettings(std::move(repository));
    co_return;
  }
  std::shared_ptr<NavigationService> navigation = Di::find<NavigationService>();
  if (!navigation) co_return;
  AiNoteSettingsPage::Options page;
  page.repository = std::move(repository);
  page.openUrl = options_.openUrl;
  page.windowControls = options_.windowControls;
  FullScreenPageBuilder builder = [page]() -> std::unique_ptr<Gtk::Widget> {
    return std::make_unique<AiNoteSettingsPage>(page);
  };
  Task<std::any> shown = navigation->navigateTo(kFullScreenPageRoute, std::move(builder));
  co_await std::move(shown);
}

}  // namespace qv::ai
