#include "quillvane/screens/encryption_settings/widgets/protection_cards.h"

#include <algorithm>
#include <utility>

#include "base/async/detach.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/screens/encryption_settings/widgets/data_access_parts.h"

namespace qv::encryption_settings {

using epochs::MigrationState;
using epochs::ProtectionCoverage;

ProtectionCoverageSource ProtectionCoverageSource::of(std::shared_ptr<epochs::EpochMigrationService> migration) {
  ProtectionCoverageSource source;
  source.identity = migration.get();
  source.states = &migration->stateStream();
  source.currentState = [migration] { return migration->state(); };
  source.coverage = [migration] { return migration->getProtectionCoverage(); };
  return source;
}

ProtectionStatusKind protectionStatusKindOf(bool personalAccessEnabled, const MigrationState& migration,
                                            const std::optional<ProtectionCoverage>& coverage) {
  if (!personalAccessEnabled) return ProtectionStatusKind::disabled;
  if (migration.isRunning) return ProtectionStatusKind::migrating;
  if (coverage && coverage->totalCount >= 1 && coverage->totalCount - coverage->protectedCount >= 1) {
    return ProtectionStatusKind::pending;
  }
  return ProtectionStatusKind::protectedRecords;
}

std::string protectionLabelOf(ProtectionStatusKind kind) {
  switch (kind) {
    case ProtectionStatusKind::disabled: return "Protection disabled";
    case ProtectionStatusKind::migrating: return "Updating local records";
    case ProtectionStatusKind::pending: return "Local records need protection";
    case ProtectionStatusKind::protectedRecords: break;
  }
  return "Local records up to date";
}

std::string protectionTextOf(ProtectionStatusKind kind, const std::optional<ProtectionCoverage>& coverage,
                             bool loading) {
  if (loading || !coverage) return "Loading local protection coverage.";
  const bool any = coverage->totalCount >= 1;
  const std::string unprotected = std::to_string(coverage->totalCount - coverage->protectedCount);
  switch (kind) {
    case ProtectionStatusKind::disabled:
      return any ? unprotected + " local record(s) remain without protection."
                 : "Personal Access is off and there are no local records yet.";
    case ProtectionStatusKind::migrating:
      return "Older local records are being protected in the background.";
    case ProtectionStatusKind::pending:
      return unprotected + " local record(s) still need protection before sync.";
    case ProtectionStatusKind::protectedRecords:
      break;
  }
  return any ? "Records currently stored on this device are protected."
             : "Personal Access is ready for new records on this device.";
}

std::string protectionCountLineOf(const std::optional<ProtectionCoverage>& coverage) {
  if (!coverage) return "Checking records on this device";
  return std::to_string(coverage->protectedCount) + " of " + std::to_string(coverage->totalCount) +
         " local records protected";
}

ProtectionStatusCard::ProtectionStatusCard(ProtectionCoverageSource source, bool personalAccessEnabled,
                                           EventStream<SyncSettingsChange>* notifications)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      source_(std::move(source)),
      personal_access_enabled_(personalAccessEnabled),
      notifications_(nullptr) {
  get_style_context()->add_class("qv-da-card");
  title_.get_style_context()->add_class("qv-da-semibold");
  header_.pack_start(icon_, Gtk::PACK_SHRINK);
  header_.pack_start(title_, Gtk::PACK_SHRINK);
  header_.pack_start(spinner_, Gtk::PACK_SHRINK);
  pack_start(header_, Gtk::PACK_SHRINK);
  pill_.get_style_context()->add_class("qv-da-pill");
  pill_.set_halign(Gtk::ALIGN_START);
  pack_start(pill_, Gtk::PACK_SHRINK);
  count_.set_xalign(0);
  count_.get_style_context()->add_class("qv-da-mono");
  pack_start(count_, Gtk::PACK_SHRINK);
  text_.set_xalign(0);
  text_.set_line_wrap(true);
  text_.get_style_context()->add_class("qv-body");
  pack_start(text_, Gtk::PACK_SHRINK);
  pack_start(bar_, Gtk::PACK_SHRINK);
  if (auto accessible = bar_.get_accessible()) accessible->set_name("Local records protected");
  show_all();
  spinner_.set_no_show_all(true);
  bar_.set_no_show_all(true);
  bindSource();
  setNotifications(notifications);
  reloadCoverage();
}

ProtectionStatusCard::~ProtectionStatusCard() { *alive_ = false; }

void ProtectionStatusCard::bindSource() {
  state_subscription_ = Subscription();
  if (source_.currentState) migration_ = source_.currentState();
  if (source_.states != nullptr) {
    state_subscription_ = source_.states->listen([this](const MigrationState& state) {
      migration_ = state;
      render();
      reloadCoverage();
    });
  }
  render();
}

void ProtectionStatusCard::setSource(ProtectionCoverageSource source) {
  if (source.identity == source_.identity) return;
  source_ = std::move(source);
  bindSource();
  reloadCoverage();
}

void ProtectionStatusCard::setPersonalAccessEnabled(bool enabled) {
  if (enabled == personal_access_enabled_) return;
  personal_access_enabled_ = enabled;
  render();
  reloadCoverage();
}

void ProtectionStatusCard::setNotifications(EventStream<SyncSettingsChange>* notifications) {
  if (notifications == notifications_ && notifications != nullptr) return;
  notifications_ = notifications;
  notification_subscription_ = Subscription();
  if (notifications_ != nullptr) {
    notification_subscription_ = notifications_->listen([this](const SyncSettingsChange&) { reloadCoverage(); });
  }
}

ProtectionStatusKind ProtectionStatusCard::kind() const {
  return protectionStatusKindOf(personal_access_enabled_, migration_, coverage_);
}

void ProtectionStatusCard::reloadCoverage() {
  const std::int64_t generation = ++generation_;
  if (!coverage_loading_) {
    coverage_loading_ = true;
    render();
  }
  if (!source_.coverage) return;
  // A failed count is not handled here: the card keeps its loading text
  // and its previous coverage until a later load succeeds.
  detach(loadCoverage(this, alive_, generation, source_.coverage), [](std::exception_ptr) {});
}

Task<void> ProtectionStatusCard::loadCoverage(ProtectionStatusCard* card, std::shared_ptr<bool> alive,
                                              std::int64_t generation,
                                              std::function<Task<ProtectionCoverage>()> coverage) {
  ProtectionCoverage loaded = co_await coverage();
  if (!*alive || card->generation_ != generation) co_return;
  card->coverage_ = loaded;
  card->coverage_loading_ = false;
  card->render();
}

void ProtectionStatusCard::render() {
  const ProtectionStatusKind shown = kind();
  const char* icon = "changes-prevent-symbolic";
  const char* colour = kPrimaryColour;
  switch (shown) {
    case ProtectionStatusKind::disabled:
      icon = "changes-allow-symbolic";
      colour = kMutedColour;
      break;
    case ProtectionStatusKind::migrating:
      icon = "emblem-synchronizing-symbolic";
      break;
    case ProtectionStatusKind::pending:
      icon = "document-open-recent-symbolic";
      colour = kTertiaryColour;
      break;
    case ProtectionStatusKind::protectedRecords:
      break;
  }
  icon_name_ = icon;
  icon_.set_from_icon_name(icon, Gtk::ICON_SIZE_LARGE_TOOLBAR);
  for (Gtk::Widget* tinted : std::initializer_list<Gtk::Widget*>{&icon_, &pill_}) {
    if (!colour_class_.empty()) tinted->get_style_context()->remove_class(colour_class_);
    tinted->get_style_context()->add_class(colour);
  }
  colour_class_ = colour;
  pill_.set_text(protectionLabelOf(shown));
  if (migration_.isRunning) {
    spinner_.show();
    spinner_.start();
  } else {
    spinner_.stop();
    spinner_.hide();
  }
  count_.set_text(protectionCountLineOf(coverage_));
  text_.set_text(protectionTextOf(shown, coverage_, coverage_loading_));
  if (!coverage_loading_ && coverage_ && coverage_->totalCount >= 1) {
    bar_.set_fraction(static_cast<double>(coverage_->protectedCount) / static_cast<double>(coverage_->totalCount));
    bar_.show();
  } else {
    bar_.hide();
  }
}

bool migrationCardShown(const MigrationState& state) {
  if (state.total == 0 && !state.isRunning) return false;
  if (state.total >= 1 && state.migratedEpochs >= state.total && !state.isRunning && !state.error) return false;
  return true;
}

std::string migrationTitleOf(const MigrationState& state) {
  if (state.error) return "Local record protection needs attention";
  if (state.isPaused) return "Local record protection paused";
  if (state.isRunning) return "Protecting local records";
  return "Local record protection pending";
}

MigrationProgressCard::MigrationProgressCard(BehaviorStream<MigrationState>* states, MigrationActions actions)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), actions_(std::move(actions)) {
  if (states != nullptr) {
    subscription_ = states->listen([this](const MigrationState& state) { render(state); });
  }
}

Gtk::Button* MigrationProgressCard::button(const std::string& label) {
  for (Gtk::Button* shown : buttons_) {
    if (buttonLabelOf(*shown) == label) return shown;
  }
  return nullptr;
}

void MigrationProgressCard::render(const MigrationState& state) {
  clearBox(*this);
  get_style_context()->remove_class("qv-da-card");
  title_ = text_ = counter_ = error_ = nullptr;
  bar_ = nullptr;
  buttons_.clear();
  if (!migrationCardShown(state)) return;
  get_style_context()->add_class("qv-da-card");
  const bool unfinished = state.total < 1 || state.migratedEpochs < state.total;
  const char* icon = "object-select-symbolic";
  const char* colour = kPrimaryColour;
  if (unfinished) {
    icon = state.isRunning ? "emblem-synchronizing-symbolic" : "dialog-information-symbolic";
    colour = state.error ? kErrorColour : kMutedColour;
  }
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  header->pack_start(*dataAccessIcon(icon, colour), Gtk::PACK_SHRINK);
  title_ = dataAccessLabel(migrationTitleOf(state), "qv-da-semibold");
  header->pack_start(*title_, Gtk::PACK_SHRINK);
  pack_start(*header, Gtk::PACK_SHRINK);
  if (unfinished || state.error) {
    text_ = dataAccessLabel(state.error ? "Local record protection stopped before completion could be confirmed."
                                        : "Protecting " + std::to_string(state.total) +
                                              " older local records in the background.");
    pack_start(*text_, Gtk::PACK_SHRINK);
    auto* progress = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    bar_ = Gtk::make_managed<Gtk::ProgressBar>();
    bar_->set_fraction(state.total < 1 ? 0.0
                                       : std::clamp(static_cast<double>(state.migratedEpochs) /
                                                        static_cast<double>(state.total),
                                                    0.0, 1.0));
    bar_->set_valign(Gtk::ALIGN_CENTER);
    if (auto accessible = bar_->get_accessible()) accessible->set_name("Local record protection progress");
    progress->pack_start(*bar_, Gtk::PACK_EXPAND_WIDGET);
    counter_ = dataAccessLabel(std::to_string(state.migratedEpochs) + "/" + std::to_string(state.total), "qv-da-mono");
    progress->pack_start(*counter_, Gtk::PACK_SHRINK);
    pack_start(*progress, Gtk::PACK_SHRINK);
    if (state.error) {
      auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      box->get_style_context()->add_class("qv-da-error-box");
      box->pack_start(*dataAccessIcon("dialog-error-symbolic"), Gtk::PACK_SHRINK);
      error_ = dataAccessLabel(*state.error, "qv-body");
      box->pack_start(*error_, Gtk::PACK_EXPAND_WIDGET);
      pack_start(*box, Gtk::PACK_SHRINK);
    }
    auto* row = Gtk::make_managed<Gtk::FlowBox>();
    row->set_selection_mode(Gtk::SELECTION_NONE);
    row->set_homogeneous(false);
    row->set_max_children_per_line(4);
    row->set_halign(Gtk::ALIGN_START);
    auto add = [&](const char* label, const char* iconName, const char* style, const std::function<void()>& run) {
      Gtk::Button* button = dataAccessButton(label, iconName, style);
      // After the click: the service's new state redraws this card.
      button->signal_clicked().connect([run] {
        if (run) Glib::signal_idle().connect_once(run);
      });
      row->add(*button);
      buttons_.push_back(button);
    };
    if (!state.isRunning) {
      add("Start update", "media-playback-start-symbolic", "filled", actions_.start);
    } else if (state.isPaused) {
      add("Resume", "media-playback-start-symbolic", "filled", actions_.resume);
      add("Stop", "media-playback-stop-symbolic", "outlined", actions_.stop);
    } else {
      add("Pause", "media-playback-pause-symbolic", "filled", actions_.pause);
      add("Stop", "media-playback-stop-symbolic", "outlined", actions_.stop);
    }
    pack_start(*row, Gtk::PACK_SHRINK);
  } else {
    text_ = dataAccessLabel("All " + std::to_string(state.total) + " older local records are protected.");
    pack_start(*text_, Gtk::PACK_SHRINK);
  }
  show_all();
}

}  // namespace qv::encryption_settings
