#include "quillvane/screens/encryption_settings/widgets/historical_reencryption_jobs_card.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/async/detach.h"
#include "quillvane/screens/encryption_settings/widgets/data_access_parts.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv::encryption_settings {

using epochs::HistoricalReencryptionJobStateKind;
using epochs::HistoricalReencryptionUiState;
using Kind = HistoricalReencryptionJobStateKind;

namespace {

constexpr std::size_t kErrorTextLimit = 240;

std::string trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::string lowered(const std::string& text) {
  std::string out = text;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The first `limit` UTF-16 code units of valid UTF-8 text, never splitting a
// character; nullopt when the text is not longer than that.
std::optional<std::string> utf16Prefix(const std::string& text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t width = bytes == 4 ? 2 : 1;
    if (units + width > limit) return text.substr(0, at);
    units += width;
    at += bytes;
  }
  return std::nullopt;
}

}  // namespace

std::optional<HistoricalReencryptionJobsSource> HistoricalReencryptionJobsSource::of(
    std::shared_ptr<epochs::HistoricalReencryptionOrchestrator> orchestrator) {
  if (!orchestrator) return std::nullopt;
  HistoricalReencryptionJobsSource source;
  source.identity = orchestrator.get();
  source.currentState = [orchestrator] { return orchestrator->state(); };
  source.states = &orchestrator->stateStream();
  source.refresh = [orchestrator] { return orchestrator->refresh(); };
  source.runAvailableJob = [orchestrator]() -> Task<void> { co_await orchestrator->runAvailableJob(); };
  source.startPolling = [orchestrator] { orchestrator->startStatusRefreshPolling(); };
  source.stopPolling = [orchestrator] { orchestrator->stopStatusRefreshPolling(); };
  return source;
}

HistoricalReencryptionPresentation historicalReencryptionPresentationOf(
    const std::optional<HistoricalReencryptionUiState>& state) {
  if (!state) {
    return {"network-offline-symbolic", "Update status unavailable", "Sign in to check for older-record updates."};
  }
  switch (state->kind) {
    case Kind::idle:
      return {"system-search-symbolic", "Update status not checked",
              "Refresh status to check whether older records need updating."};
    case Kind::loading:
      return {"system-search-symbolic", "Checking for updates",
              "Looking for older records that need updating on this device."};
    case Kind::available:
      return {"document-open-recent-symbolic", "Updates available",
              "Start the update on this device when you are ready."};
    case Kind::running:
      return {"emblem-synchronizing-symbolic", "Update in progress",
              "Keep Quillvane open while this device updates records."};
    case Kind::blocked:
      return {"dialog-error-symbolic", "Update paused",
              state->canClaim ? "Resolve the issue below on this device, then try again."
                              : "Resolve the issue below, then refresh status on this device."};
    case Kind::waitingForSync:
      return {"emblem-synchronizing-symbolic", "Waiting for sync",
              !state->selectedTicket || state->canClaim
                  ? "No action on this device while sync confirms the update."
                  : "No action on this device. Another device is finishing the update."};
    case Kind::workspacePending:
      return {"dialog-information-symbolic", "Retained team records pending",
              "No action on this device. Another member or workspace admin must continue."};
    case Kind::complete:
      return {"object-select-symbolic", "Older records updated", "No action needed on this device."};
    case Kind::unavailable:
      return {"object-select-symbolic", "No updates needed", "No action needed on this device."};
    case Kind::error:
      break;
  }
  return {"network-offline-symbolic", "Status unavailable", "Refresh after connectivity or sign-in is restored."};
}

std::string historicalReencryptionBlockerText(const std::string& code) {
  static const std::map<std::string, std::string> messages = {
      {"missing_source_dek",
       "This device cannot access some older records. Use a device with the needed access, or restore access "
       "first."},
      {"missing_target_active_dek",
       "This device cannot access the current protection. Refresh Personal Access or Team Access, then try again."},
      {"lost_workspace_access",
       "Workspace access changed. Refresh Team Access or ask an admin for help, then try again."},
      {"sync_disabled", "Sync is off. Enable sync so updated records can upload, then try again."},
      {"local_db_failure", "The update did not finish on this device. Resolve the local issue, then try again."},
      {"retryable_failure",
       "The update stopped before completion. Try again when connectivity and access are available."},
  };
  const auto found = messages.find(code);
  if (found != messages.end()) return found->second;
  return "This update cannot continue on this device. Review access and try again.";
}

std::string displaySafeErrorText(const std::string& text) {
  const std::string shown = trimmed(text);
  if (shown.empty()) return "Unexpected error";
  const std::string lower = lowered(shown);
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html") || lower.find("<body") != std::string::npos ||
      lower.find("</html>") != std::string::npos) {
    return "The service returned an unexpected error page. Try again later.";
  }
  if (std::optional<std::string> cut = utf16Prefix(shown, kErrorTextLimit)) return *cut + "...";
  return shown;
}

std::string historicalReencryptionErrorMessage(const std::exception_ptr& error) {
  if (!error) return displaySafeErrorText("");
  try {
    std::rethrow_exception(error);
  } catch (const epochs::HistoricalReencryptionTicketApiException& failure) {
    return displaySafeErrorText(failure.message());
  } catch (const std::exception& failure) {
    return displaySafeErrorText(failure.what());
  } catch (...) {
    return displaySafeErrorText("");
  }
}

std::string historicalReencryptionScopeLine(const epochs::HistoricalReencryptionTicket& ticket,
                                            const std::map<std::string, std::string>& workspaceNames) {
  if (ticket.scope == epochs::HistoricalReencryptionScope::personal) return "Scope: Personal records.";
  if (ticket.workspaceId) {
    const auto found = workspaceNames.find(*ticket.workspaceId);
    if (found != workspaceNames.end() && !found->second.empty()) {
      return "Scope: Team records in " + found->second + ".";
    }
  }
  return "Scope: Team records in this workspace.";
}

bool historicalReencryptionRunAllowed(bool hasOrchestrator, const HistoricalReencryptionUiState& state) {
  return hasOrchestrator && state.kind != Kind::loading && state.kind != Kind::running &&
         state.selectedTicket.has_value() && state.canClaim &&
         (state.kind == Kind::available || state.kind == Kind::blocked);
}

HistoricalReencryptionJobsCard::HistoricalReencryptionJobsCard(std::optional<HistoricalReencryptionJobsSource> source,
                                                               std::map<std::string, std::string> workspaceNames,
                                                               HistoricalReencryptionJobsCardOptions options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      workspace_names_(std::move(workspaceNames)),
      options_(std::move(options)) {
  get_style_context()->add_class("qv-da-card");
  title_.set_xalign(0);
  title_.get_style_context()->add_class("qv-da-semibold");
  subtitle_.set_xalign(0);
  subtitle_.set_line_wrap(true);
  subtitle_.get_style_context()->add_class("qv-da-small");
  markLiveRegion(subtitle_);
  load_error_.set_xalign(0);
  load_error_.set_line_wrap(true);
  load_error_.get_style_context()->add_class(kErrorColour);
  header_text_.pack_start(title_, Gtk::PACK_SHRINK);
  header_text_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  header_text_.pack_start(load_error_, Gtk::PACK_SHRINK);
  header_.pack_start(icon_, Gtk::PACK_SHRINK);
  header_.pack_start(header_text_, Gtk::PACK_EXPAND_WIDGET);
  expander_.set_label_widget(header_);
  expander_.set_expanded(false);
  if (auto accessible = expander_.get_accessible()) accessible->set_name("Update older records");

  for (Gtk::Label* label : {&description_, &scope_, &progress_text_, &progress_message_, &blocker_}) {
    label->set_xalign(0);
    label->set_line_wrap(true);
    label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    label->get_style_context()->add_class("qv-body");
  }
  markLiveRegion(description_);
  markLiveRegion(scope_);
  progress_message_.get_style_context()->add_class(kErrorColour);
  blocker_.get_style_context()->add_class(kErrorColour);
  blocker_.get_style_context()->add_class("qv-da-semibold");
  progress_.pack_start(progress_bar_, Gtk::PACK_SHRINK);
  progress_.pack_start(progress_text_, Gtk::PACK_SHRINK);
  progress_.pack_start(progress_message_, Gtk::PACK_SHRINK);
  if (auto accessible = progress_bar_.get_accessible()) accessible->set_name("Older-record update progress");

  buttons_.set_selection_mode(Gtk::SELECTION_NONE);
  buttons_.set_max_children_per_line(3);
  buttons_.set_halign(Gtk::ALIGN_START);
  run_ = dataAccessButton("Update records", "media-playback-start-symbolic", "filled");
  run_->signal_clicked().connect([this] { runJob(); });
  refresh_ = dataAccessButton("Refresh status", "view-refresh-symbolic", "outlined");
  refresh_->signal_clicked().connect([this] {
    if (source_ && source_->refresh) detach(source_->refresh(), [](std::exception_ptr) {});
  });
  guide_ = dataAccessButton("Learn how it works", "send-to-symbolic", "text");
  guide_->signal_clicked().connect([this] { openGuide(); });
  buttons_.add(*run_);
  buttons_.add(*refresh_);
  buttons_.add(*guide_);

  body_.set_margin_top(8);
  body_.pack_start(description_, Gtk::PACK_SHRINK);
  body_.pack_start(scope_, Gtk::PACK_SHRINK);
  body_.pack_start(progress_, Gtk::PACK_SHRINK);
  body_.pack_start(blocker_, Gtk::PACK_SHRINK);
  body_.pack_start(buttons_, Gtk::PACK_SHRINK);
  expander_.add(body_);
  pack_start(expander_, Gtk::PACK_SHRINK);
  show_all();
  for (Gtk::Widget* hideable : std::initializer_list<Gtk::Widget*>{&load_error_, &scope_, &progress_, &blocker_,
                                                                   &progress_message_, run_->get_parent()}) {
    hideable->set_no_show_all(true);
  }
  source_ = std::move(source);
  bind();
}

HistoricalReencryptionJobsCard::~HistoricalReencryptionJobsCard() {
  *alive_ = false;
  unbind();
}

void HistoricalReencryptionJobsCard::bind() {
  state_ = HistoricalReencryptionUiState{};
  if (source_) {
    if (source_->startPolling) source_->startPolling();
    if (source_->currentState) state_ = source_->currentState();
    if (source_->states != nullptr) {
      subscription_ = source_->states->listen([this](const HistoricalReencryptionUiState& state) {
        state_ = state;
        render();
      });
    }
  }
  render();
  if (source_ && source_->refresh) detach(source_->refresh(), [](std::exception_ptr) {});
}

void HistoricalReencryptionJobsCard::unbind() {
  subscription_ = Subscription();
  if (source_ && source_->stopPolling) source_->stopPolling();
}

void HistoricalReencryptionJobsCard::setSource(std::optional<HistoricalReencryptionJobsSource> source) {
  const void* now = source_ ? source_->identity : nullptr;
  const void* next = source ? source->identity : nullptr;
  if (now == next) return;
  unbind();
  source_ = std::move(source);
  bind();
}

void HistoricalReencryptionJobsCard::setWorkspaceNames(std::map<std::string, std::string> workspaceNames) {
  workspace_names_ = std::move(workspaceNames);
  render();
}

void HistoricalReencryptionJobsCard::render() {
  const bool bound = source_.has_value();
  const HistoricalReencryptionPresentation shown =
      historicalReencryptionPresentationOf(bound ? std::optional(state_) : std::nullopt);
  icon_name_ = shown.icon;
  icon_.set_from_icon_name(shown.icon, Gtk::ICON_SIZE_LARGE_TOOLBAR);
  icon_.get_style_context()->remove_class(kErrorColour);
  icon_.get_style_context()->remove_class(kPrimaryColour);
  icon_.get_style_context()->add_class(std::string(shown.icon) == "dialog-error-symbolic" ? kErrorColour
                                                                                          : kPrimaryColour);
  subtitle_.set_text(shown.title);
  if (bound && state_.error) {
    load_error_.set_text("Could not load update status: " + historicalReencryptionErrorMessage(state_.error));
    load_error_.show();
  } else {
    load_error_.hide();
  }
  description_.set_text(shown.description);
  if (bound && state_.selectedTicket) {
    scope_.set_text(historicalReencryptionScopeLine(*state_.selectedTicket, workspace_names_));
    scope_.show();
  } else {
    scope_.hide();
  }
  if (bound && state_.liveProgress) {
    const epochs::HistoricalReencryptionLiveProgress& live = *state_.liveProgress;
    progress_bar_.set_fraction(live.total < 1 ? 0.0
                                              : std::clamp(static_cast<double>(live.processed) /
                                                               static_cast<double>(live.total),
                                                           0.0, 1.0));
    progress_text_.set_text(std::to_string(live.processed) + " of " + std::to_string(live.total) +
                            " records updated");
    if (live.error && !live.error->empty()) {
      progress_message_.set_text(displaySafeErrorText(*live.error));
      progress_message_.show();
    } else {
      progress_message_.hide();
    }
    progress_.show();
  } else {
    progress_.hide();
  }
  if (bound && state_.blockerCode) {
    blocker_.set_text(historicalReencryptionBlockerText(*state_.blockerCode));
    blocker_.show();
  } else {
    blocker_.hide();
  }
  Gtk::Widget* run_slot = run_->get_parent();
  const bool offersRun = bound && state_.canClaim && (state_.kind == Kind::available || state_.kind == Kind::blocked);
  if (offersRun) {
    setButtonLabel(*run_, state_.kind == Kind::blocked ? "Try again" : "Update records");
    run_->set_sensitive(historicalReencryptionRunAllowed(bound, state_));
    run_slot->show();
    run_->show();
  } else {
    run_slot->hide();
  }
  refresh_->set_sensitive(bound && state_.kind != Kind::loading && state_.kind != Kind::running);
}

void HistoricalReencryptionJobsCard::runJob() {
  if (!source_ || !historicalReencryptionRunAllowed(true, state_) || !source_->runAvailableJob) return;
  detach(runJobTask(this, alive_, source_->runAvailableJob), [](std::exception_ptr) {});
}

Task<void> HistoricalReencryptionJobsCard::runJobTask(HistoricalReencryptionJobsCard* card,
                                                      std::shared_ptr<bool> alive,
                                                      std::function<Task<void>()> run) {
  std::exception_ptr failure;
  try {
    co_await run();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !*alive) co_return;
  showAppSnackBar(*card, "Could not start the older-record update: " + historicalReencryptionErrorMessage(failure),
                  AppSnackBarSeverity::error);
}

void HistoricalReencryptionJobsCard::openGuide() {
  detach(openGuideTask(this, alive_, options_.openUrl, options_.guideUrl), [](std::exception_ptr) {});
}

Task<void> HistoricalReencryptionJobsCard::openGuideTask(HistoricalReencryptionJobsCard* card,
                                                         std::shared_ptr<bool> alive,
                                                         std::function<Task<bool>(std::string)> open,
                                                         std::string url) {
  bool opened = false;
  try {
    if (open) opened = co_await open(url);
  } catch (...) {
    opened = false;
  }
  if (opened || !*alive) co_return;
  std::string address = url;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (address.starts_with(scheme)) address = address.substr(scheme.size());
  }
  showAppSnackBar(*card, "Could not open the guide. Visit " + address + ".", AppSnackBarSeverity::error);
}

}  // namespace qv::encryption_settings
