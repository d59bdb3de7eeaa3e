#include "quillvane/screens/encryption_settings/personal_access_bootstrap.h"

#include <algorithm>
#include <utility>

#include "base/async/completer.h"
#include "base/ids/uuid.h"
#include "quillvane/di/service_container.h"
#include "quillvane/screens/encryption_settings/widgets/access_widgets.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"

namespace qv::encryption_settings {

namespace {

constexpr char kServerFailure[] = "[Access Setup] Failed to inspect server UMK wraps for bootstrap detection: ";
constexpr char kFolderFailure[] = "[Access Setup] Failed to inspect filesystem UMK wraps for bootstrap detection: ";
constexpr char kLocalFailure[] = "[Access Setup] Failed to inspect local recovery wraps for bootstrap detection: ";

std::int64_t countCandidates(const std::vector<crypto::KeyWrapRecord>& wraps) {
  return static_cast<std::int64_t>(std::count_if(wraps.begin(), wraps.end(), isUmkRecoveryCandidate));
}

template <class Count>
Task<std::int64_t> countOrZero(Count& count, const std::shared_ptr<AppLogger>& log, const char* failureLine) {
  std::exception_ptr failure;
  try {
    const std::int64_t counted = co_await count();
    co_return counted;
  } catch (...) {
    failure = std::current_exception();
  }
  if (log) log->trace(std::string(failureLine) + describeFailure(failure));
  co_return 0;
}

}  // namespace

std::string PersonalAccessBootstrapAvailability::describeSources() const {
  std::vector<std::string> sources;
  if (serverWrapCount > 0) sources.emplace_back("your account");
  if (filesystemWrapCount > 0) sources.emplace_back("filesystem sync");
  if (localWrapCount > 0) sources.emplace_back("local backup");
  if (sources.empty()) return "another device";
  if (sources.size() == 1) return sources.front();
  std::string text;
  for (std::size_t i = 0; i + 1 < sources.size(); ++i) {
    if (i > 0) text += ", ";
    text += sources[i];
  }
  return text + " and " + sources.back();
}

bool isUmkRecoveryCandidate(const crypto::KeyWrapRecord& wrap) {
  if (wrap.scope != "umk" || !isUuid(wrap.wrapId)) return false;
  const std::string& type = wrap.wrapType;
  return type == "recovery" || type == "recovery_password" || type == "passkey" || type == "webauthn-prf";
}

PersonalAccessBootstrapSources bootstrapSourcesOf(ServiceContainer& container, std::shared_ptr<AppLogger> log) {
  PersonalAccessBootstrapSources sources;
  ServiceContainer* from = &container;
  sources.serverWraps = [from]() -> Task<std::vector<crypto::KeyWrapRecord>> {
    std::shared_ptr<KeyWrapRemoteService> remote = from->resolve<KeyWrapRemoteService>();
    co_return co_await remote->fetchUmkWraps();
  };
  sources.folderWraps = [from](const std::string& folder) {
    return from->resolve<FilesystemKeyStore>()->loadUmkWraps(folder);
  };
  sources.localWraps = [from]() -> Task<std::vector<crypto::KeyWrapRecord>> {
    std::shared_ptr<keys::EpochKeyManager> keys = from->resolve<keys::EpochKeyManager>();
    co_return co_await keys->getStoredRecoveryWraps();
  };
  sources.log = std::move(log);
  return sources;
}

Task<PersonalAccessBootstrapAvailability> detectPersonalAccessBootstrapAvailability(
    PersonalAccessBootstrapSources sources, std::optional<std::string> syncFolderPath) {
  PersonalAccessBootstrapAvailability found;
  // Locals, not temporaries inside co_await (GCC 12 destroys those twice).
  auto server = [&sources]() -> Task<std::int64_t> {
    const std::vector<crypto::KeyWrapRecord> wraps = co_await sources.serverWraps();
    co_return countCandidates(wraps);
  };
  auto folder = [&sources, &syncFolderPath]() -> Task<std::int64_t> {
    co_return countCandidates(sources.folderWraps(*syncFolderPath));
  };
  auto local = [&sources]() -> Task<std::int64_t> {
    const std::vector<crypto::KeyWrapRecord> wraps = co_await sources.localWraps();
    co_return countCandidates(wraps);
  };
  found.serverWrapCount = co_await countOrZero(server, sources.log, kServerFailure);
  if (syncFolderPath && !syncFolderPath->empty()) {
    found.filesystemWrapCount = co_await countOrZero(folder, sources.log, kFolderFailure);
  }
  found.localWrapCount = co_await countOrZero(local, sources.log, kLocalFailure);
  co_return found;
}

Task<PersonalAccessBootstrapAvailability> detectPersonalAccessBootstrapAvailability(
    ServiceContainer& container, std::optional<std::string> syncFolderPath, std::shared_ptr<AppLogger> log) {
  PersonalAccessBootstrapSources sources = bootstrapSourcesOf(container, std::move(log));
  co_return co_await detectPersonalAccessBootstrapAvailability(std::move(sources), std::move(syncFolderPath));
}

Task<bool> shouldOfferExistingAccessChoice(PersonalAccessBootstrapAvailability availability,
                                           keys::EpochKeyManager& keyManager) {
  if (availability.serverWrapCount == 0 && availability.filesystemWrapCount == 0 &&
      availability.localWrapCount == 0) {
    co_return false;
  }
  if (availability.serverWrapCount > 0 || availability.filesystemWrapCount > 0) co_return true;
  const bool incomplete = co_await keyManager.isPersonalAccessSetupIncomplete();
  if (!incomplete) co_return true;
  // An unfinished set-up on this device whose key is still here: go on with it.
  const std::optional<keys::ResolvedKey> held = co_await keyManager.resolveUmk();
  co_return !held.has_value();
}

std::string personalAccessBootstrapChoiceTitle(bool triggeredBySync) {
  return triggeredBySync ? "Existing Access Method Found" : "Use Existing Access Method?";
}

std::string personalAccessBootstrapChoiceText(const PersonalAccessBootstrapAvailability& availability) {
  return "A saved access method was found in " + availability.describeSources() +
         ". We haven\u2019t verified that its code or password can unlock it.\n\n"
         "Use Existing Access to unlock with your saved code or password.\n\n"
         "If you set up access without restoring, this device may reuse Personal Access it already holds or create "
         "new Personal Access. This does not prove access to data protected by another setup. That data may remain "
         "unreadable until you restore its original access method.";
}

PersonalAccessBootstrapChoiceDialog::PersonalAccessBootstrapChoiceDialog(
    const PersonalAccessBootstrapAvailability& availability, bool triggeredBySync)
    : column_(Gtk::ORIENTATION_VERTICAL, 14),
      title_(personalAccessBootstrapChoiceTitle(triggeredBySync)),
      text_(personalAccessBootstrapChoiceText(availability)),
      actions_(Gtk::ORIENTATION_HORIZONTAL, 8),
      cancel_("Cancel"),
      create_new_("Set Up Without Restoring"),
      recover_("Use Existing Access") {
  set_title(personalAccessBootstrapChoiceTitle(triggeredBySync));
  set_modal(true);
  set_resizable(false);
  set_name("personal-access-bootstrap-choice");
  column_.set_margin_start(24);
  column_.set_margin_end(24);
  column_.set_margin_top(20);
  column_.set_margin_bottom(16);
  column_.set_size_request(480, -1);
  title_.set_xalign(0);
  title_.get_style_context()->add_class("qv-dialog-title");
  column_.pack_start(title_, Gtk::PACK_SHRINK);
  text_.set_xalign(0);
  text_.set_line_wrap(true);
  text_.set_max_width_chars(60);
  text_.get_style_context()->add_class("qv-body");
  column_.pack_start(text_, Gtk::PACK_SHRINK);
  for (Gtk::Button* button : {&cancel_, &create_new_}) {
    button->get_style_context()->add_class("qv-text");
  }
  recover_.get_style_context()->add_class("qv-filled");
  recover_.get_style_context()->add_class("suggested-action");
  for (Gtk::Button* button : {&cancel_, &create_new_, &recover_}) {
    button->get_accessible()->set_name(button->get_label());
    actions_.pack_start(*button, Gtk::PACK_SHRINK);
  }
  cancel_.signal_clicked().connect([this] { finish(std::nullopt); });
  create_new_.signal_clicked().connect([this] { finish(PersonalAccessBootstrapAction::createNew); });
  recover_.signal_clicked().connect([this] { finish(PersonalAccessBootstrapAction::recoverExisting); });
  actions_.set_halign(Gtk::ALIGN_END);
  column_.pack_start(actions_, Gtk::PACK_SHRINK);
  get_content_area()->pack_start(column_, Gtk::PACK_EXPAND_WIDGET);
  get_action_area()->hide();
  column_.show_all();
  recover_.grab_focus();
}

bool PersonalAccessBootstrapChoiceDialog::on_delete_event(GdkEventAny*) {
  finish(std::nullopt);
  return true;
}

void PersonalAccessBootstrapChoiceDialog::finish(std::optional<PersonalAccessBootstrapAction> result) {
  if (!on_result_) return;
  auto report = std::move(on_result_);
  on_result_ = {};
  report(result);
}

Task<std::optional<PersonalAccessBootstrapAction>> showPersonalAccessBootstrapChoiceDialog(
    Gtk::Widget* context, PersonalAccessBootstrapAvailability availability, bool triggeredBySync) {
  auto dialog = std::make_shared<PersonalAccessBootstrapChoiceDialog>(availability, triggeredBySync);
  if (context != nullptr) {
    if (auto* window = dynamic_cast<Gtk::Window*>(context->get_toplevel())) dialog->set_transient_for(*window);
  }
  themeDialogLike(*dialog, context);
  Completer<std::optional<PersonalAccessBootstrapAction>> answered;
  dialog->setOnResult([answered](std::optional<PersonalAccessBootstrapAction> result) mutable {
    if (!answered.isCompleted()) answered.complete(result);
  });
  dialog->show();
  dialog->present();
  Task<std::optional<PersonalAccessBootstrapAction>> waiting = answered.future();
  const std::optional<PersonalAccessBootstrapAction> result = co_await std::move(waiting);
  dialog->hide();
  Glib::signal_idle().connect_once([dialog] {});
  co_return result;
}

}  // namespace qv::encryption_settings
