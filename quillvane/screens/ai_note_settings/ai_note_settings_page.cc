#include "quillvane/screens/ai_note_settings/ai_note_settings_page.h"

#include <utility>

#include "base/async/detach.h"
#include "base/http/http_client.h"
#include "quillvane/config/app_config.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/tracker/compact_button.h"
#include "quillvane/services/ai/ai_note_api_provider_adapter.h"
#include "quillvane/services/ai/ai_note_generation_router.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/utils/unhandled_error.h"

namespace qv::ai {

namespace {

constexpr char kConnectionsHelp[] =
    "Connections belong to this local profile. API keys are stored securely on this device. Enter a model ID "
    "supported by each provider. Testing sends a small request and may incur a provider charge.";
// The ChatGPT account is the one signed in, not a Quillvane account.
constexpr char kCodexHelp[] =
    "Uses the locally installed Codex CLI for a ChatGPT sign-in. This sign-in is stored securely on this device for "
    "the current profile.";
constexpr char kWritingHelp[] =
    "Work-focused writes a client-facing summary grounded in work. Neutral activity summary describes observed "
    "activity without assuming it was work. Your writing instructions can customize the wording.";
constexpr char kScreenshotsHelp[] =
    "When enabled, only privacy-eligible screenshots attached to the selected entry may be sent to the selected "
    "provider as an optional, bounded set of images. If screenshot frames are missing, text-based generation still "
    "works. This setting does not enable capture or change privacy settings.";
constexpr char kModelHelp[] =
    "Choose an available model or enter its ID. The catalog can include models that are unavailable for your "
    "account or do not support note generation.";

constexpr AiNoteProvider kProviders[] = {AiNoteProvider::openAi, AiNoteProvider::anthropic,
                                         AiNoteProvider::openAiCompatible, AiNoteProvider::codexSubscription};

void name(Gtk::Widget& widget, const std::string& key) {
  widget.set_name(key);
  widget.get_accessible()->set_name(key);
}

std::string sectionKey(const std::string& title) {
  std::string key;
  for (char c : title) key += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

Gtk::Label& wrapped(const std::string& text) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_line_wrap(true);
  label->set_xalign(0);
  label->set_max_width_chars(44);
  return *label;
}

void errorStyle(Gtk::Label& label) {
  label.get_style_context()->add_class("error");
  label.get_style_context()->add_class("qv-error-text");
  label.set_line_wrap(true);
  label.set_xalign(0);
  label.set_max_width_chars(44);
}

// A row of buttons that wraps onto a second line when the width cannot hold
// them side by side.
Gtk::FlowBox& buttonRow() {
  auto* row = Gtk::make_managed<Gtk::FlowBox>();
  row->set_selection_mode(Gtk::SELECTION_NONE);
  row->set_homogeneous(false);
  row->set_column_spacing(6);
  row->set_row_spacing(6);
  row->set_min_children_per_line(1);
  row->set_max_children_per_line(2);
  row->set_activate_on_single_click(false);
  row->set_halign(Gtk::ALIGN_START);
  return *row;
}

void place(Gtk::FlowBox& row, Gtk::Widget& button) {
  button.set_halign(Gtk::ALIGN_START);
  row.add(button);
  // The flow box's own child wrapper would take the keyboard focus first.
  if (auto* child = dynamic_cast<Gtk::FlowBoxChild*>(button.get_parent())) child->set_can_focus(false);
}

// Shows or hides a button of a buttonRow() with the place it holds there.
void showInRow(Gtk::Widget& button, bool shown) {
  button.set_visible(shown);
  if (auto* child = dynamic_cast<Gtk::FlowBoxChild*>(button.get_parent())) child->set_visible(shown);
}

// A dialog of the page: over its window and in the theme of the page's frame,
// which it follows while both live.
void showOver(Gtk::Widget& owner, Gtk::Dialog& dialog) {
  dialog.get_style_context()->add_class("qv-dialog");
  auto* window = dynamic_cast<Gtk::Window*>(owner.get_toplevel());
  if (window != nullptr && window->get_is_toplevel()) dialog.set_transient_for(*window);
  if (AppFrame* frame = AppFrame::of(owner)) frame->shareThemeWith(dialog);
}

Gtk::Label& dialogHeading(Gtk::Label& heading, const std::string& title) {
  heading.set_text(title);
  heading.get_style_context()->add_class("qv-dialog-title");
  heading.set_xalign(0);
  heading.set_line_wrap(true);
  return heading;
}

// The application's text field look on a plain entry, which takes the
// width of its row rather than asking for twenty characters.
void fieldStyle(Gtk::Entry& entry) {
  entry.get_style_context()->add_class("qv-text-field");
  entry.get_style_context()->add_class("qv-dense");
  entry.set_width_chars(8);
  entry.set_hexpand(true);
}

void showIf(Gtk::Widget& widget, const std::optional<std::string>& text, Gtk::Label& label) {
  label.set_text(text.value_or(""));
  widget.set_visible(text.has_value());
}

}  // namespace

AiNoteHelpButton::AiNoteHelpButton(std::string message, std::string semanticLabel, std::string key)
    : message_(std::move(message)) {
  set_relief(Gtk::RELIEF_NONE);
  icon_.set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_BUTTON);
  icon_.set_pixel_size(18);
  add(icon_);
  set_size_request(40, 40);
  useCompactSides(*this);
  set_tooltip_text(message_);
  set_name(key);
  get_accessible()->set_name(semanticLabel);
  show_all_children();
}

void AiNoteHelpButton::setMessage(const std::string& message) {
  if (message == message_) return;
  message_ = message;
  set_tooltip_text(message_);
}

// A press shows the tooltip at once instead of after the hover delay.
void AiNoteHelpButton::on_clicked() { trigger_tooltip_query(); }

void AiNoteWrappingTextView::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = 80;
}

// The dialog.

AiConnectionDialog::AiConnectionDialog(std::shared_ptr<AiConnectionDialogController> controller, Gtk::Widget& owner)
    : Gtk::Dialog(controller->title(), true), controller_(std::move(controller)) {
  set_name("ai-note-connection-dialog");
  showOver(owner, *this);
  set_default_size(380, -1);
  build();
  subscription_ = controller_->addListener([this] { refresh(); });
  controller_->modelFieldHasFocus = [this] { return model_.has_focus(); };
  controller_->notifyAutocomplete = [this] {
    const std::string text = model_.get_text();
    updating_ = true;
    model_.set_text(text + " ");
    model_.set_text(text);
    model_.set_position(-1);
    updating_ = false;
    refreshSuggestions();
  };
  signal_response().connect([this](int response) {
    if (response == Gtk::RESPONSE_ACCEPT) {
      std::optional<AiNoteConnectionDraft> draft = controller_->submit();
      if (draft) finish(std::move(draft));
      return;
    }
    finish(std::nullopt);
  });
  refresh();
  show_all();
  refresh();
  name_.grab_focus();
  Glib::signal_idle().connect_once([controller = controller_] { controller->shown(); });
}

AiConnectionDialog::~AiConnectionDialog() {
  subscription_ = Subscription();
  finish(std::nullopt);
}

Task<std::optional<AiNoteConnectionDraft>> AiConnectionDialog::result() { return done_.future(); }

void AiConnectionDialog::finish(std::optional<AiNoteConnectionDraft> draft) {
  if (finished_) return;
  finished_ = true;
  // The key leaves the widget's buffer with the dialog.
  key_.get_buffer()->delete_text(0, -1);
  controller_->close();
  hide();
  done_.complete(std::move(draft));
}

void AiConnectionDialog::setEntry(Gtk::Entry& entry, const std::string& text) {
  if (entry.get_text() == text) return;
  updating_ = true;
  entry.set_text(text);
  updating_ = false;
}

void AiConnectionDialog::build() {
  Gtk::Box& area = *get_content_area();
  area.set_border_width(12);
  form_.set_border_width(8);
  form_.pack_start(dialogHeading(heading_, controller_->title()), Gtk::PACK_SHRINK);
  auto field = [&](const std::string& label, Gtk::Widget& widget) {
    form_.pack_start(wrapped(label), Gtk::PACK_SHRINK);
    form_.pack_start(widget, Gtk::PACK_SHRINK);
  };
  name(name_, "ai-note-connection-name-field");
  fieldStyle(name_);
  setEntry(name_, controller_->name());
  name_.signal_changed().connect([this] {
    if (!updating_) controller_->setName(name_.get_text());
  });
  field("Connection name", name_);
  errorStyle(name_error_);
  form_.pack_start(name_error_, Gtk::PACK_SHRINK);

  name(provider_, "ai-note-provider-field");
  for (AiNoteProvider provider : kProviders) provider_.append(aiNoteProviderName(provider));
  provider_.signal_changed().connect([this] {
    const int row = provider_.get_active_row_number();
    if (!updating_ && row >= 0) controller_->changeProvider(kProviders[row]);
  });
  field("Provider", provider_);

  auto* model_row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  name(model_, "ai-note-model-field");
  fieldStyle(model_);
  model_.set_hexpand(true);
  setEntry(model_, controller_->model());
  model_.signal_changed().connect([this] {
    if (updating_) return;
    controller_->setModel(model_.get_text());
    refreshSuggestions();
  });
  model_.signal_focus_in_event().connect([this](GdkEventFocus*) {
    controller_->onModelFieldFocusChanged(true);
    refreshSuggestions();
    return false;
  }, false);
  model_.signal_activate().connect([this] {
    const std::vector<AiNoteAvailableModel> options = controller_->modelOptions();
    if (Gtk::ListBoxRow* row = suggestions_.get_selected_row(); row && row->get_index() < static_cast<int>(options.size())) {
      controller_->selectModel(options[static_cast<std::size_t>(row->get_index())]);
    } else if (!options.empty() && suggestions_scroller_.is_visible()) {
      controller_->selectModel(options.front());
    }
  });
  name(model_options_, "ai-note-model-options");
  auto* model_button_box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
  model_button_box->pack_start(model_spinner_, Gtk::PACK_SHRINK);
  model_button_box->pack_start(model_icon_, Gtk::PACK_SHRINK);
  model_options_.add(*model_button_box);
  model_options_.signal_clicked().connect([this] {
    model_.grab_focus();
    controller_->pressModelOptions();
  });
  model_help_ = std::make_unique<AiNoteHelpButton>(kModelHelp, "Help: default model ID", "ai-note-model-help");
  model_row->pack_start(model_, Gtk::PACK_EXPAND_WIDGET);
  model_row->pack_start(model_options_, Gtk::PACK_SHRINK);
  model_row->pack_start(*model_help_, Gtk::PACK_SHRINK);
  field("Model", *model_row);
  name(suggestions_, "ai-note-model-options-list");
  suggestions_scroller_.set_name("ai-note-model-autocomplete");
  suggestions_scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  suggestions_scroller_.set_max_content_height(280);
  suggestions_scroller_.set_propagate_natural_height(true);
  suggestions_scroller_.add(suggestions_);
  suggestions_.signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
    const std::vector<AiNoteAvailableModel> options = controller_->modelOptions();
    const int index = row->get_index();
    if (index >= 0 && index < static_cast<int>(options.size())) {
      controller_->selectModel(options[static_cast<std::size_t>(index)]);
      setEntry(model_, controller_->model());
      model_.set_position(-1);
      suggestions_scroller_.hide();
    }
  });
  form_.pack_start(suggestions_scroller_, Gtk::PACK_SHRINK);
  name(model_error_, "ai-note-model-error");
  errorStyle(model_error_);
  form_.pack_start(model_error_, Gtk::PACK_SHRINK);
  errorStyle(model_field_error_);
  form_.pack_start(model_field_error_, Gtk::PACK_SHRINK);

  name(endpoint_, "ai-note-endpoint-field");
  fieldStyle(endpoint_);
  endpoint_.set_input_purpose(Gtk::INPUT_PURPOSE_URL);
  endpoint_.set_hexpand(true);
  setEntry(endpoint_, controller_->endpoint());
  endpoint_.signal_changed().connect([this] {
    if (!updating_) controller_->setEndpoint(endpoint_.get_text());
  });
  endpoint_label_.set_xalign(0);
  form_.pack_start(endpoint_label_, Gtk::PACK_SHRINK);
  endpoint_row_.pack_start(endpoint_, Gtk::PACK_EXPAND_WIDGET);
  form_.pack_start(endpoint_row_, Gtk::PACK_SHRINK);
  errorStyle(endpoint_error_);
  form_.pack_start(endpoint_error_, Gtk::PACK_SHRINK);

  name(key_, "ai-note-api-key-field");
  fieldStyle(key_);
  key_.set_visibility(false);
  key_.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  key_.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  key_.set_hexpand(true);
  setEntry(key_, controller_->apiKey());
  key_.signal_changed().connect([this] {
    if (!updating_) controller_->setApiKey(key_.get_text());
  });
  name(key_visibility_, "ai-note-api-key-visibility");
  key_visibility_.set_relief(Gtk::RELIEF_NONE);
  key_visibility_.signal_clicked().connect([this] { controller_->toggleShowApiKey(); });
  name(key_clear_, "ai-note-clear-api-key");
  key_clear_.set_relief(Gtk::RELIEF_NONE);
  key_clear_.signal_clicked().connect([this] { controller_->toggleClearApiKey(); });
  key_label_.set_xalign(0);
  form_.pack_start(key_label_, Gtk::PACK_SHRINK);
  key_row_.pack_start(key_, Gtk::PACK_EXPAND_WIDGET);
  key_row_.pack_start(key_visibility_, Gtk::PACK_SHRINK);
  key_row_.pack_start(key_clear_, Gtk::PACK_SHRINK);
  form_.pack_start(key_row_, Gtk::PACK_SHRINK);
  key_note_.set_xalign(0);
  key_note_.set_line_wrap(true);
  key_note_.set_lines(2);
  form_.pack_start(key_note_, Gtk::PACK_SHRINK);
  errorStyle(key_error_);
  form_.pack_start(key_error_, Gtk::PACK_SHRINK);

  name(make_default_, "ai-note-make-default");
  make_default_.set_active(controller_->makeDefault());
  make_default_.signal_toggled().connect([this] {
    if (!updating_) controller_->setMakeDefault(make_default_.get_active());
  });
  form_.pack_start(make_default_, Gtk::PACK_SHRINK);

  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_propagate_natural_height(true);
  scroller->set_max_content_height(560);
  scroller->add(form_);
  area.pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
  Gtk::Button* cancel = add_button("Cancel", Gtk::RESPONSE_CANCEL);
  cancel->get_accessible()->set_name("Cancel");
  cancel->get_style_context()->add_class("qv-text");
  Gtk::Button* save = add_button("Save connection", Gtk::RESPONSE_ACCEPT);
  name(*save, "ai-note-connection-save");
  save->get_style_context()->add_class("qv-filled");
}

void AiConnectionDialog::refresh() {
  const AiConnectionDialogController& c = *controller_;
  updating_ = true;
  for (std::size_t i = 0; i < std::size(kProviders); ++i) {
    if (kProviders[i] == c.provider() && provider_.get_active_row_number() != static_cast<int>(i)) {
      provider_.set_active(static_cast<int>(i));
    }
  }
  updating_ = false;
  setEntry(model_, c.model());
  setEntry(endpoint_, c.endpoint());
  setEntry(key_, c.apiKey());
  model_spinner_.set_visible(c.loadingModels());
  if (c.loadingModels()) model_spinner_.start(); else model_spinner_.stop();
  model_icon_.set_visible(!c.loadingModels());
  model_icon_.set_from_icon_name(c.availableModels().empty() ? "view-refresh-symbolic" : "pan-down-symbolic",
                                 Gtk::ICON_SIZE_BUTTON);
  model_options_.set_tooltip_text(c.modelOptionsTooltip());
  showIf(model_error_, c.modelError(), model_error_);
  const AiConnectionFieldErrors& errors = c.fieldErrors();
  showIf(name_error_, errors.name, name_error_);
  showIf(model_field_error_, errors.model, model_field_error_);
  showIf(endpoint_error_, errors.endpoint, endpoint_error_);

  endpoint_label_.set_text(c.endpointLabel());
  endpoint_label_.set_visible(c.showsEndpoint());
  endpoint_row_.set_visible(c.showsEndpoint());
  endpoint_.set_editable(!c.keyAndEndpointReadOnly());
  // Made once: replacing a widget beside a field that is being typed into
  // would disturb the typing.
  if (!endpoint_help_) {
    endpoint_help_ = std::make_unique<AiNoteHelpButton>(c.endpointHelp(), "Help: API base URL", "ai-note-endpoint-field-help");
    endpoint_row_.pack_start(*endpoint_help_, Gtk::PACK_SHRINK);
    endpoint_help_->show_all();
  }
  endpoint_help_->setMessage(c.endpointHelp());

  key_label_.set_visible(c.showsApiKey());
  key_row_.set_visible(c.showsApiKey());
  key_.set_visibility(c.showApiKey());
  key_.set_editable(!c.clearApiKey() && !c.keyAndEndpointReadOnly());
  if (!key_help_) {
    key_help_ = std::make_unique<AiNoteHelpButton>(c.apiKeyHelp(), "Help: API key storage", "ai-note-api-key-help");
    key_row_.pack_start(*key_help_, Gtk::PACK_SHRINK);
    key_help_->show_all();
  }
  key_help_->setMessage(c.apiKeyHelp());
  key_visibility_.set_image_from_icon_name(c.showApiKey() ? "view-conceal-symbolic" : "view-reveal-symbolic");
  key_visibility_.set_tooltip_text(c.showApiKey() ? "Hide API key" : "Show API key");
  key_visibility_.set_sensitive(!c.clearApiKey());
  key_clear_.set_visible(c.showsApiKey() && c.showsClearApiKey());
  key_clear_.set_image_from_icon_name(c.clearApiKey() ? "edit-undo-symbolic" : "edit-delete-symbolic");
  key_clear_.set_tooltip_text(c.clearApiKey() ? "Undo key deletion" : "Delete saved key on save");
  const std::optional<std::string> note = c.apiKeyNote();
  key_note_.set_text(note.value_or(""));
  key_note_.set_visible(c.showsApiKey() && note.has_value());
  std::optional<std::string> keyError = c.apiKeyError();
  if (!keyError) keyError = errors.apiKey;
  showIf(key_error_, keyError, key_error_);
  key_error_.set_visible(c.showsApiKey() && keyError.has_value());
  updating_ = true;
  make_default_.set_active(c.makeDefault());
  updating_ = false;
  refreshSuggestions();
}

void AiConnectionDialog::refreshSuggestions() {
  for (Gtk::Widget* child : suggestions_.get_children()) suggestions_.remove(*child), delete child;
  const std::vector<AiNoteAvailableModel> options = controller_->modelOptions();
  for (const AiNoteAvailableModel& model : options) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    const std::string title = model.displayName.value_or(model.id);
    auto* heading = Gtk::make_managed<Gtk::Label>(title);
    heading->set_xalign(0);
    heading->set_ellipsize(Pango::ELLIPSIZE_END);
    // The theme's colours: the toolkit's own list rows keep theirs otherwise.
    heading->get_style_context()->add_class("qv-body");
    box->pack_start(*heading, Gtk::PACK_SHRINK);
    if (model.displayName && *model.displayName != model.id) {
      auto* id = Gtk::make_managed<Gtk::Label>(model.id);
      id->set_xalign(0);
      id->get_style_context()->add_class("qv-muted");
      box->pack_start(*id, Gtk::PACK_SHRINK);
    }
    box->set_margin_start(6);
    box->set_margin_top(2);
    box->set_margin_bottom(2);
    auto* row = new Gtk::ListBoxRow();
    row->add(*box);
    row->get_accessible()->set_name(title);
    suggestions_.append(*row);
  }
  suggestions_.show_all();
  suggestions_scroller_.set_visible(!options.empty() && model_.has_focus());
}

// The page.

AiNoteSettingsPage::AiNoteSettingsPage(Options options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), options_(std::move(options)) {
  set_name("ai-note-settings-page");
  BaseScaffold::Options frame;
  frame.windowControls = options_.windowControls;
  scaffold_ = std::make_unique<BaseScaffold>(kTitle, std::vector<Gtk::Widget*>{&body_}, std::move(frame));
  pack_start(*scaffold_, Gtk::PACK_EXPAND_WIDGET);
  body_.set_vexpand(true);

  AiNoteSettingsController::Options controllerOptions;
  controllerOptions.repository = options_.repository;
  if (!controllerOptions.repository) {
    const std::optional<std::string> profile = Di::activeProfileId();
    if (profile) {
      controllerOptions.repository = std::make_shared<AiNoteSettingsRepository>(
          *profile, SharedPreferencesProfilePreferenceStore(Di::find<PreferenceStore>()), secureStorage());
      controllerOptions.profileId = profile;
      controllerOptions.profileStillAttached = [id = *profile] {
        return !Di::isSessionTransitioning() && Di::activeProfileId() == id;
      };
    }
  }
  if (!controllerOptions.repository) {
    centred_.set_text(kAiNoteSettingsNoProfile);
    name(centred_, "ai-note-settings-no-profile");
    centred_.set_vexpand(true);
    centred_.set_line_wrap(true);
    centred_.set_justify(Gtk::JUSTIFY_CENTER);
    body_.pack_start(centred_, Gtk::PACK_EXPAND_WIDGET);
    show_all_children();
    return;
  }
  std::shared_ptr<const AppConfig> config = Di::find<AppConfig>();
  const ApiProviderDefaults defaults =
      apiProviderDefaultsFor(config ? config->aiProviders() : AiProviderHostsConfig{"api.openai.com", "api.anthropic.com"});
  controllerOptions.createGenerationAdapter = [defaults] {
    auto api = std::make_shared<ApiProviderAiNoteGenerationAdapter>(std::make_shared<HttpClient>(), defaults);
    return std::static_pointer_cast<AiNoteGenerationAdapter>(makeAiNoteGenerationRouter(api, CodexAppServerService::shared()));
  };
  controllerOptions.createModelDiscoveryService = [defaults] {
    return std::make_shared<AiNoteModelDiscoveryService>(std::make_shared<HttpClient>(), defaults);
  };
  controllerOptions.openUrl = options_.openUrl;
  if (options_.adjust) controllerOptions = options_.adjust(std::move(controllerOptions));
  controller_ = std::make_shared<AiNoteSettingsController>(std::move(controllerOptions));
  AiNoteSettingsController::Hooks hooks;
  hooks.confirm = [this, alive = alive_](AiNoteConfirmation question) -> Task<bool> {
    if (!*alive) return [] () -> Task<bool> { co_return false; }();
    return confirm(std::move(question));
  };
  hooks.editConnection = [this, alive = alive_](std::shared_ptr<AiConnectionDialogController> dialog)
      -> Task<std::optional<AiNoteConnectionDraft>> {
    if (!*alive) return []() -> Task<std::optional<AiNoteConnectionDraft>> { co_return std::nullopt; }();
    return showDialog(std::move(dialog));
  };
  controller_->attach(std::move(hooks));
  controller_->instructionsReplaced = [this] {
    updating_ = true;
    instructions_.get_buffer()->set_text(controller_->instructions());
    updating_ = false;
  };
  subscription_ = controller_->addListener([this] { refresh(); });

  centred_.set_vexpand(true);
  body_.pack_start(centred_, Gtk::PACK_EXPAND_WIDGET);
  scroller_.set_name("ai-note-settings");
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_vexpand(true);
  // The column takes the window's width up to its maximum, so its labels
  // wrap inside it instead of widening the page past the window.
  content_width_.set_name("ai-note-settings-content-width");
  content_.set_border_width(8);
  content_width_.add(content_);
  scroller_.add(content_width_);
  // Every part at the height it asks for (the instructions field its lines),
  // not the least it could do with.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroller_.get_child())) viewport->set_vscroll_policy(Gtk::SCROLL_NATURAL);
  body_.pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  scaffold_->trackScrolling(scroller_);
  show_all_children();
  refresh();
  run(controller_->load());
}

AiNoteSettingsPage::~AiNoteSettingsPage() {
  *alive_ = false;
  subscription_ = Subscription();
  if (controller_) controller_->detachView();
  dialog_.reset();
  confirmation_.reset();
}

void AiNoteSettingsPage::run(Task<void> task) { detach(std::move(task), reportErrorsAs("AI note settings")); }

Gtk::Widget& AiNoteSettingsPage::sectionHeading(const std::string& title, const std::string& help, bool separator) {
  if (separator) content_.pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  auto* heading = Gtk::make_managed<Gtk::Label>(title);
  heading->set_xalign(0);
  heading->set_hexpand(true);
  heading->set_line_wrap(true);
  heading->get_style_context()->add_class("qv-section-title");
  heading->set_markup("<b>" + Glib::Markup::escape_text(title) + "</b>");
  row->pack_start(*heading, Gtk::PACK_EXPAND_WIDGET);
  auto* button = Gtk::manage(new AiNoteHelpButton(help, "Help: " + title, "ai-note-section-help-" + sectionKey(title)));
  row->pack_start(*button, Gtk::PACK_SHRINK);
  content_.pack_start(*row, Gtk::PACK_SHRINK);
  return *row;
}

void AiNoteSettingsPage::buildContent() {
  content_built_ = true;
  sectionHeading("Connections", kConnectionsHelp, false);
  default_line_.set_xalign(0);
  default_line_.set_line_wrap(true);
  content_.pack_start(default_line_, Gtk::PACK_SHRINK);
  content_.pack_start(connections_, Gtk::PACK_SHRINK);
  name(add_connection_, "ai-note-add-connection");
  add_connection_.set_halign(Gtk::ALIGN_START);
  add_connection_.signal_clicked().connect([this] { run(controller_->editConnection(std::nullopt)); });
  content_.pack_start(add_connection_, Gtk::PACK_SHRINK);

  sectionHeading("Codex \u00b7 ChatGPT subscription", kCodexHelp, true);
  name(codex_status_, "ai-note-codex-status");
  codex_status_.set_xalign(0);
  codex_status_.set_line_wrap(true);
  content_.pack_start(codex_status_, Gtk::PACK_SHRINK);
  name(codex_error_, "ai-note-codex-error");
  errorStyle(codex_error_);
  content_.pack_start(codex_error_, Gtk::PACK_SHRINK);
  Gtk::FlowBox& codex_buttons = buttonRow();
  name(codex_connect_, "ai-note-codex-connect");
  codex_connect_.signal_clicked().connect([this] { run(controller_->connectCodex()); });
  name(codex_sign_out_, "ai-note-codex-sign-out");
  codex_sign_out_.signal_clicked().connect([this] { run(controller_->signOutCodex()); });
  place(codex_buttons, codex_connect_);
  place(codex_buttons, codex_sign_out_);
  content_.pack_start(codex_buttons, Gtk::PACK_SHRINK);

  sectionHeading("Writing instructions", kWritingHelp, true);
  content_.pack_start(wrapped("Note style"), Gtk::PACK_SHRINK);
  name(style_, "ai-note-style");
  style_.append(std::string(label(AiNoteStyle::clientFacingTimesheet)));
  style_.append(std::string(label(AiNoteStyle::activitySummary)));
  style_.signal_changed().connect([this] {
    if (updating_) return;
    const AiNoteStyle chosen = style_.get_active_row_number() == 1 ? AiNoteStyle::activitySummary
                                                                     : AiNoteStyle::clientFacingTimesheet;
    run(controller_->chooseNoteStyle(chosen));
  });
  content_.pack_start(style_, Gtk::PACK_SHRINK);
  name(instructions_, "ai-note-writing-instructions");
  instructions_.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  instructions_.set_accepts_tab(false);
  instructions_.get_buffer()->set_text(controller_->instructions());
  instructions_.get_buffer()->signal_changed().connect([this] {
    if (!updating_) controller_->setInstructions(instructions_.get_buffer()->get_text());
  });
  auto* frame = Gtk::make_managed<Gtk::ScrolledWindow>();
  frame->get_style_context()->add_class("qv-text-field-frame");
  frame->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // About 4 to 10 lines.
  frame->set_min_content_height(80);
  frame->set_max_content_height(200);
  frame->set_propagate_natural_height(true);
  frame->add(instructions_);
  instructions_.set_tooltip_text("Describe the kind of note you want.");
  content_.pack_start(*frame, Gtk::PACK_SHRINK);
  Gtk::FlowBox& instruction_buttons = buttonRow();
  name(save_instructions_, "ai-note-save-instructions");
  save_instructions_.signal_clicked().connect([this] { run(controller_->saveInstructions()); });
  name(restore_instructions_, "ai-note-restore-instructions");
  restore_instructions_.signal_clicked().connect([this] { run(controller_->restoreDefaultInstructions()); });
  place(instruction_buttons, save_instructions_);
  place(instruction_buttons, restore_instructions_);
  content_.pack_start(instruction_buttons, Gtk::PACK_SHRINK);

  sectionHeading("Screenshots", kScreenshotsHelp, true);
  auto* switch_row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  auto& switch_label = wrapped("Include screenshots");
  switch_label.set_hexpand(true);
  switch_row->pack_start(switch_label, Gtk::PACK_EXPAND_WIDGET);
  name(include_screenshots_, "ai-note-include-screenshots");
  include_screenshots_.property_active().signal_changed().connect([this] {
    if (!updating_) run(controller_->saveIncludeScreenshots(include_screenshots_.get_active()));
  });
  switch_row->pack_start(include_screenshots_, Gtk::PACK_SHRINK);
  content_.pack_start(*switch_row, Gtk::PACK_SHRINK);

  name(save_error_, "ai-note-settings-error");
  errorStyle(save_error_);
  content_.pack_start(save_error_, Gtk::PACK_SHRINK);
  content_.show_all();
}

void AiNoteSettingsPage::refresh() {
  const AiNoteSettingsController& c = *controller_;
  if (!c.settings()) {
    scroller_.hide();
    centred_.show();
    if (c.loadError()) {
      centred_.set_text(*c.loadError());
      name(centred_, "ai-note-settings-load-error");
    } else {
      centred_.set_text("Loading\u2026");
      centred_.set_name("ai-note-settings-loading");
    }
    return;
  }
  if (!content_built_) buildContent();
  centred_.hide();
  scroller_.show();
  const bool busy = c.busy();
  const AiNoteSettings& settings = *c.settings();
  default_line_.set_text(c.defaultLine());
  name(default_line_, settings.defaultConnection() ? "ai-note-current-default" : "ai-note-no-default");
  rebuildConnections();
  add_connection_.set_sensitive(!busy);
  codex_status_.set_text(c.codexStatusLine());
  showIf(codex_error_, c.codexError(), codex_error_);
  if (c.codexBusy()) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->start();
    if (Gtk::Widget* old = codex_connect_.get_child()) codex_connect_.remove(), (void)old;
    codex_connect_.add(*spinner);
    spinner->show();
  } else {
    codex_connect_.set_label(c.codexConnected() == true ? "Sign in again" : "Sign in with ChatGPT");
  }
  codex_connect_.set_sensitive(!busy);
  showInRow(codex_sign_out_, c.codexConnected() == true);
  codex_sign_out_.set_sensitive(!busy);
  updating_ = true;
  style_.set_active(settings.noteStyle() == AiNoteStyle::activitySummary ? 1 : 0);
  include_screenshots_.set_active(settings.includeScreenshots());
  updating_ = false;
  style_.set_sensitive(!busy);
  save_instructions_.set_sensitive(!busy);
  restore_instructions_.set_sensitive(!busy);
  include_screenshots_.set_sensitive(!busy);
  showIf(save_error_, c.saveError(), save_error_);
}

void AiNoteSettingsPage::rebuildConnections() {
  for (Gtk::Widget* child : connections_.get_children()) connections_.remove(*child), delete child;
  for (const AiNoteNamedConnection& connection : controller_->settings()->connections()) {
    connections_.pack_start(connectionRow(connection), Gtk::PACK_SHRINK);
  }
  connections_.show_all();
  for (Gtk::Widget* child : connections_.get_children()) {
    // Hidden parts stay hidden after show_all.
    (void)child;
  }
}

Gtk::Widget& AiNoteSettingsPage::connectionRow(const AiNoteNamedConnection& connection) {
  const AiNoteSettingsController& c = *controller_;
  const bool busy = c.busy();
  auto* row = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2);
  row->set_name("ai-note-connection-" + connection.id);
  row->get_accessible()->set_name("ai-note-connection-" + connection.id);
  row->pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  auto* title = Gtk::make_managed<Gtk::Label>();
  title->set_markup("<b>" + Glib::Markup::escape_text(connection.name) + "</b>");
  title->set_xalign(0);
  title->set_ellipsize(Pango::ELLIPSIZE_END);
  top->pack_start(*title, Gtk::PACK_SHRINK);
  if (c.isDefault(connection)) {
    auto* badge = Gtk::make_managed<Gtk::Label>("Default");
    name(*badge, "ai-note-default-badge");
    badge->get_style_context()->add_class("qv-chip");
    top->pack_start(*badge, Gtk::PACK_SHRINK);
  }
  auto* spacer = Gtk::make_managed<Gtk::Box>();
  spacer->set_hexpand(true);
  top->pack_start(*spacer, Gtk::PACK_EXPAND_WIDGET);
  if (connection.endpoint) {
    auto* help = Gtk::manage(new AiNoteHelpButton("Endpoint: " + *connection.endpoint, "Show endpoint for " + connection.name,
                                                  "ai-note-endpoint-help-" + connection.id));
    top->pack_start(*help, Gtk::PACK_SHRINK);
  }
  row->pack_start(*top, Gtk::PACK_SHRINK);
  auto* detail = Gtk::make_managed<Gtk::Label>(aiNoteProviderName(connection.provider) + " \u00b7 " + connection.defaultModelId);
  detail->set_xalign(0);
  detail->set_line_wrap(true);
  detail->set_lines(2);
  detail->set_ellipsize(Pango::ELLIPSIZE_END);
  row->pack_start(*detail, Gtk::PACK_SHRINK);
  auto* key = Gtk::make_managed<Gtk::Label>(c.keyStatus(connection));
  key->set_xalign(0);
  key->get_style_context()->add_class("dim-label");
  row->pack_start(*key, Gtk::PACK_SHRINK);

  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 2);
  auto iconButton = [&](const std::string& icon, const std::string& tooltip, const std::string& key,
                        std::function<void()> action) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    button->set_image_from_icon_name(icon);
    button->set_relief(Gtk::RELIEF_NONE);
    useCompactSides(*button);
    button->set_tooltip_text(tooltip);
    name(*button, key);
    button->set_sensitive(!busy);
    button->signal_clicked().connect(std::move(action));
    actions->pack_start(*button, Gtk::PACK_SHRINK);
  };
  iconButton("document-edit-symbolic", "Edit " + connection.name, "ai-note-edit-" + connection.id,
             [this, connection] { run(controller_->editConnection(connection)); });
  iconButton("user-trash-symbolic", "Remove " + connection.name, "ai-note-remove-" + connection.id,
             [this, connection] { run(controller_->removeConnection(connection)); });
  if (!c.isDefault(connection)) {
    iconButton("non-starred-symbolic", "Use " + connection.name + " for notes", "ai-note-make-default-" + connection.id,
               [this, id = connection.id] { run(controller_->setDefaultConnection(id)); });
  }
  auto* test = Gtk::make_managed<Gtk::Button>();
  auto* test_box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  if (c.testingConnectionId() == connection.id) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->start();
    test_box->pack_start(*spinner, Gtk::PACK_SHRINK);
  } else {
    test_box->pack_start(*Gtk::make_managed<Gtk::Image>("media-playback-start-symbolic", Gtk::ICON_SIZE_BUTTON),
                         Gtk::PACK_SHRINK);
  }
  test_box->pack_start(*Gtk::make_managed<Gtk::Label>("Test model"), Gtk::PACK_SHRINK);
  test->add(*test_box);
  useCompactSides(*test);
  name(*test, "ai-note-test-" + connection.id);
  test->set_sensitive(!busy);
  test->signal_clicked().connect([this, connection] { run(controller_->testConnection(connection)); });
  actions->pack_start(*test, Gtk::PACK_SHRINK);
  row->pack_start(*actions, Gtk::PACK_SHRINK);
  if (std::optional<std::string> status = c.testStatus(connection.id)) {
    auto* result = Gtk::make_managed<Gtk::Label>(*status);
    name(*result, "ai-note-test-status-" + connection.id);
    result->set_xalign(0);
    result->set_line_wrap(true);
    row->pack_start(*result, Gtk::PACK_SHRINK);
  }
  return *row;
}

Task<bool> AiNoteSettingsPage::confirm(AiNoteConfirmation question) {
  if (confirmation_) co_return false;
  std::shared_ptr<bool> alive = alive_;
  confirmation_ = std::make_unique<Gtk::Dialog>(question.title, true);
  Gtk::Dialog& dialog = *confirmation_;
  dialog.set_name("ai-note-confirmation");
  showOver(*this, dialog);
  dialog.set_default_size(360, -1);
  Gtk::Box& area = *dialog.get_content_area();
  area.set_spacing(12);
  area.set_border_width(20);
  area.pack_start(dialogHeading(*Gtk::make_managed<Gtk::Label>(), question.title), Gtk::PACK_SHRINK);
  Gtk::Label& text = wrapped(question.text);
  text.get_style_context()->add_class("qv-body");
  area.pack_start(text, Gtk::PACK_SHRINK);
  Gtk::Button* cancel = dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
  cancel->get_accessible()->set_name("Cancel");
  cancel->get_style_context()->add_class("qv-text");
  Gtk::Button* accept = dialog.add_button(question.confirmLabel, Gtk::RESPONSE_ACCEPT);
  name(*accept, question.confirmKey.empty() ? question.confirmLabel : question.confirmKey);
  accept->get_style_context()->add_class("qv-filled");
  Completer<bool> answered;
  dialog.signal_response().connect([this, answered](int response) mutable {
    if (Gtk::Dialog* closing = confirmation_.release()) {
      closing->hide();
      Glib::signal_idle().connect_once([closing] { delete closing; });
    }
    answered.complete(response == Gtk::RESPONSE_ACCEPT);
  });
  dialog.show_all();
  Task<bool> answer = answered.future();
  const bool result = co_await std::move(answer);
  co_return result && *alive;
}

Task<std::optional<AiNoteConnectionDraft>> AiNoteSettingsPage::showDialog(
    std::shared_ptr<AiConnectionDialogController> dialog) {
  std::shared_ptr<bool> alive = alive_;
  dialog_ = std::make_unique<AiConnectionDialog>(std::move(dialog), *this);
  Task<std::optional<AiNoteConnectionDraft>> result = dialog_->result();
  std::optional<AiNoteConnectionDraft> draft = co_await std::move(result);
  if (!*alive) co_return std::nullopt;
  if (AiConnectionDialog* closing = dialog_.release()) {
    Glib::signal_idle().connect_once([closing] { delete closing; });
  }
  co_return draft;
}

}  // namespace qv::ai
