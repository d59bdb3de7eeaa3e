#include "quillvane/screens/recovery/personal_recovery_candidate_resolution_panel.h"

#include <glibmm/markup.h>

#include <algorithm>
#include <utility>

#include "base/async/detach.h"

namespace qv::recovery_screens {

using recovery::PersonalRecoveryCandidateOverview;
using recovery::PersonalRecoveryCandidatePreparedResolution;
using recovery::PersonalRecoveryCandidateResolutionException;
using recovery::PersonalRecoveryCandidateVersion;

namespace {

constexpr char kAuthorityFieldLabel[] = "Authority this device can continue";
constexpr char kConflictHeading[] = "Conflicting Personal record";

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

void styleText(Gtk::Label& label, const std::string& text, const char* styleClass = "qv-body") {
  // Every text here may come from the server or a record: never markup.
  label.set_text(text);
  label.set_use_markup(false);
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label.get_style_context()->add_class(styleClass);
}

}  // namespace

std::string candidateVersionSummary(const PersonalRecoveryCandidateVersion& version) {
  const std::string title =
      version.inspection.value ? trimmed(version.inspection.value->title) : std::string();
  return std::string(version.record.isDeleted ? "Deleted" : "Edited") + " \u00b7 " +
         (title.empty() ? "Untitled entry" : title);
}

bool candidateFailureDropsReview(const std::string& code) {
  static const char* const kCodes[] = {
      "candidate_selection_stale",       "candidate_set_changed",
      "candidate_contribution_changed",  "candidate_resolution_changed",
      "candidate_resolution_blocked",    "candidate_selection_blocked",
      "candidate_selection_forward_only", "candidate_selection_conflict",
      "candidate_source_authority_mismatch",
  };
  return std::any_of(std::begin(kCodes), std::end(kCodes), [&](const char* known) { return code == known; });
}

CandidateRow::CandidateRow(const std::string& label, const std::string& accessMethodLabel, bool contributed,
                           Glib::RefPtr<Gtk::EntryBuffer> secret, bool own)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4) {
  get_style_context()->add_class("qv-card");
  styleText(label_, label, "qv-title");
  styleText(contribution_, contributed ? "Encrypted history available" : "History contribution required",
            "qv-body-secondary");
  styleText(role_,
            own ? "This device can continue this candidate as authority"
                : "History contributor only. Continue as authority from its originating device.",
            "qv-body-secondary");
  pack_start(label_, Gtk::PACK_SHRINK);
  pack_start(contribution_, Gtk::PACK_SHRINK);
  pack_start(role_, Gtk::PACK_SHRINK);
  if (own || !secret) return;
  styleText(secret_label_, accessMethodLabel, "qv-body");
  secret_entry_ = std::make_unique<Gtk::Entry>(secret);
  secret_entry_->set_visibility(false);
  secret_entry_->set_invisible_char(0x2022);
  secret_entry_->set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  secret_entry_->set_placeholder_text("Required to verify this exact candidate key.");
  secret_entry_->get_accessible()->set_name(accessMethodLabel);
  secret_entry_->get_accessible()->set_description("Required to verify this exact candidate key.");
  pack_start(secret_label_, Gtk::PACK_SHRINK);
  pack_start(*secret_entry_, Gtk::PACK_SHRINK);
}

PersonalRecoveryCandidateResolutionPanel::PersonalRecoveryCandidateResolutionPanel(
    std::shared_ptr<Coordinator> coordinator)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10), state_(std::move(coordinator)) {
  set_name("personal-recovery-candidate-resolution-panel");
  get_accessible()->set_name(kCandidatesHeading);
  styleText(heading_, kCandidatesHeading, "qv-title");
  styleText(intro_, kCandidatesIntro);
  styleText(missing_, kCandidateMissing, "qv-body-secondary");
  styleText(authority_label_, kAuthorityFieldLabel, "qv-body-secondary");
  authority_.set_editable(false);
  authority_.set_can_focus(true);
  authority_.get_accessible()->set_name(kAuthorityFieldLabel);
  styleText(authority_note_, kCandidateAuthorityNote, "qv-body-secondary");
  styleText(identical_, kCandidatesIdentical);
  styleText(choose_every_, kCandidateChooseEvery, "qv-body-secondary");
  confirm_.set_label(kCandidateConfirm);
  confirm_.get_accessible()->set_name(kCandidateConfirm);
  if (auto* text = dynamic_cast<Gtk::Label*>(confirm_.get_child())) text->set_line_wrap(true);
  progress_.get_accessible()->set_name("Resolving recovery candidates");
  styleText(message_, "");
  message_.set_selectable(true);

  pack_start(heading_, Gtk::PACK_SHRINK);
  pack_start(intro_, Gtk::PACK_SHRINK);
  inspect_.set_halign(Gtk::ALIGN_START);
  pack_start(inspect_, Gtk::PACK_SHRINK);
  pack_start(rows_box_, Gtk::PACK_SHRINK);
  contribute_.set_halign(Gtk::ALIGN_START);
  pack_start(contribute_, Gtk::PACK_SHRINK);
  pack_start(missing_, Gtk::PACK_SHRINK);
  prepare_.set_halign(Gtk::ALIGN_START);
  pack_start(prepare_, Gtk::PACK_SHRINK);
  review_.pack_start(authority_label_, Gtk::PACK_SHRINK);
  review_.pack_start(authority_, Gtk::PACK_SHRINK);
  review_.pack_start(authority_note_, Gtk::PACK_SHRINK);
  review_.pack_start(identical_, Gtk::PACK_SHRINK);
  review_.pack_start(conflicts_box_, Gtk::PACK_SHRINK);
  review_.pack_start(choose_every_, Gtk::PACK_SHRINK);
  review_.pack_start(confirm_, Gtk::PACK_SHRINK);
  finalize_.set_halign(Gtk::ALIGN_START);
  review_.pack_start(finalize_, Gtk::PACK_SHRINK);
  pack_start(review_, Gtk::PACK_SHRINK);
  pack_start(progress_, Gtk::PACK_SHRINK);
  pack_start(message_, Gtk::PACK_SHRINK);
  // What is shown is decided by redraw alone.
  for (Gtk::Widget* child : get_children()) child->set_no_show_all(true);
  for (Gtk::Widget* child : review_.get_children()) child->set_no_show_all(true);

  inspect_.signal_clicked().connect([this] { press(Step::inspect); });
  contribute_.signal_clicked().connect([this] { press(Step::contribute); });
  prepare_.signal_clicked().connect([this] { press(Step::prepare); });
  finalize_.signal_clicked().connect([this] { press(Step::finalize); });
  confirm_.signal_toggled().connect([this] {
    if (drawing_ || state_.busy) return;
    state_.confirmed = confirm_.get_active();
    redraw();
  });
  redraw();
}

PersonalRecoveryCandidateResolutionPanel::~PersonalRecoveryCandidateResolutionPanel() {
  *alive_ = false;
  pulse_.disconnect();
  // The rows' entries share the unlock texts; the state wipes them as it goes.
  rows_.clear();
}

void PersonalRecoveryCandidateResolutionPanel::rebuildWith(std::shared_ptr<Coordinator> coordinator) {
  const bool another = coordinator != state_.coordinator();
  state_.rebuiltWith(std::move(coordinator));
  if (another) rebuild();
}

void PersonalRecoveryCandidateResolutionPanel::press(Step step) {
  if (state_.busy) return;
  if (step == Step::inspect) {
    state_.clearResolutionState();
    rebuild();
  } else if (step == Step::prepare) {
    dropReview();
    rebuildReview();
  }
  state_.busy = true;
  state_.message.reset();
  redraw();
  detach(run(this, alive_, step));
}

Task<void> PersonalRecoveryCandidateResolutionPanel::run(PersonalRecoveryCandidateResolutionPanel* self,
                                                         std::shared_ptr<bool> alive, Step step) {
  std::optional<std::string> message;
  bool dropsReview = false;
  try {
    Task<std::optional<std::string>> performing = perform(self, alive, step);
    message = co_await std::move(performing);
  } catch (const PersonalRecoveryCandidateResolutionException& failure) {
    dropsReview = candidateFailureDropsReview(failure.code());
    message = failure.what();
  } catch (...) {
    message = kCandidatesFailed;
  }
  if (!*alive) co_return;
  if (dropsReview) self->dropReview();
  self->state_.message = std::move(message);
  self->state_.busy = false;
  // The rows keep the typed secrets' fields unless the candidates changed.
  if (step == Step::inspect || step == Step::contribute) self->rebuildRows();
  self->rebuildReview();
  self->redraw();
}

Task<std::optional<std::string>> PersonalRecoveryCandidateResolutionPanel::perform(
    PersonalRecoveryCandidateResolutionPanel* self, std::shared_ptr<bool> alive, Step step) {
  // Held here: a rebuild with another coordinator must not end this call.
  std::shared_ptr<Coordinator> coordinator = self->state_.coordinator();
  switch (step) {
    case Step::inspect: {
      Task<PersonalRecoveryCandidateOverview> inspecting = coordinator->inspect();
      PersonalRecoveryCandidateOverview overview = co_await std::move(inspecting);
      if (*alive) self->installOverview(std::move(overview));
      co_return std::nullopt;
    }
    case Step::contribute: {
      Task<recovery::PersonalRecoveryCandidateContributionReceipt> contributing =
          coordinator->contributeCurrentCandidate();
      co_await std::move(contributing);
      if (!*alive) co_return std::nullopt;
      self->state_.clearResolutionState();
      self->rebuild();
      Task<PersonalRecoveryCandidateOverview> inspecting = coordinator->inspect();
      PersonalRecoveryCandidateOverview overview = co_await std::move(inspecting);
      if (*alive) self->installOverview(std::move(overview));
      co_return std::nullopt;
    }
    case Step::prepare: {
      Task<PersonalRecoveryCandidatePreparedResolution> preparing = coordinator->prepare(self->state_.unlockTexts());
      PersonalRecoveryCandidatePreparedResolution prepared = co_await std::move(preparing);
      if (!*alive) co_return std::nullopt;
      self->state_.emptyUnlockTexts();
      auto kept = std::make_shared<const PersonalRecoveryCandidatePreparedResolution>(std::move(prepared));
      self->state_.preparedResolution = kept;
      self->state_.selectedAuthority = kept->overview.localOperationId;
      self->state_.conflictChoices.clear();
      self->state_.confirmed = false;
      co_return std::nullopt;
    }
    case Step::finalize: {
      std::shared_ptr<const PersonalRecoveryCandidatePreparedResolution> prepared = self->state_.preparedResolution;
      if (!prepared || !self->state_.selectedAuthority) {
        throw PersonalRecoveryCandidateResolutionException("winner_confirmation_required",
                                                           "Choose and confirm the winning recovery candidate.");
      }
      recovery::PersonalRecoveryCandidateChoices choices(self->state_.conflictChoices.begin(),
                                                         self->state_.conflictChoices.end());
      const bool confirmed = self->state_.confirmed;
      const std::string selected = *self->state_.selectedAuthority;
      Task<recovery::Json> finalizing = coordinator->finalize(confirmed, std::move(choices), *prepared, selected);
      co_await std::move(finalizing);
      if (!*alive) co_return std::nullopt;
      self->state_.preparedResolution.reset();
      co_return std::string(kCandidatesSelected);
    }
  }
  co_return std::nullopt;
}

void PersonalRecoveryCandidateResolutionPanel::installOverview(PersonalRecoveryCandidateOverview overview) {
  dropReview();
  for (const auto& authorization : overview.authorizations) {
    if (authorization.operationId != overview.localOperationId) state_.unlockText(authorization.operationId);
  }
  state_.overview = std::move(overview);
}

void PersonalRecoveryCandidateResolutionPanel::dropReview() {
  state_.preparedResolution.reset();
  state_.conflictChoices.clear();
  state_.selectedAuthority.reset();
  state_.confirmed = false;
}

std::string PersonalRecoveryCandidateResolutionPanel::sourceLabel(const std::string& sourceId) const {
  if (sourceId == recovery::kServerCandidateSourceId) return "Current server history";
  if (state_.preparedResolution) {
    for (const auto& authorization : state_.preparedResolution->overview.authorizations) {
      if (authorization.operationId == sourceId && !authorization.label.empty()) return authorization.label;
    }
  }
  return "Recovery candidate";
}

void PersonalRecoveryCandidateResolutionPanel::rebuild() {
  rebuildRows();
  rebuildReview();
  redraw();
}

void PersonalRecoveryCandidateResolutionPanel::rebuildRows() {
  for (const auto& row : rows_) rows_box_.remove(*row);
  rows_.clear();
  if (!state_.overview) return;
  const PersonalRecoveryCandidateOverview& overview = *state_.overview;
  for (const auto& authorization : overview.authorizations) {
    const auto receipt = overview.receipts.find(authorization.operationId);
    const bool contributed = receipt != overview.receipts.end() && receipt->second.has_value();
    const bool own = authorization.operationId == overview.localOperationId;
    Glib::RefPtr<Gtk::EntryBuffer> secret;
    if (state_.hasUnlockText(authorization.operationId)) secret = state_.unlockText(authorization.operationId);
    rows_.push_back(
        std::make_unique<CandidateRow>(authorization.label, authorization.accessMethod, contributed, secret, own));
    rows_box_.pack_start(*rows_.back(), Gtk::PACK_SHRINK);
    rows_.back()->show_all();
  }
}

void PersonalRecoveryCandidateResolutionPanel::rebuildReview() {
  for (const auto& widget : conflict_widgets_) conflicts_box_.remove(*widget);
  conflict_widgets_.clear();
  conflict_views_.clear();
  none_radios_.clear();
  const auto& prepared = state_.preparedResolution;
  if (!prepared) return;
  std::string authority;
  for (const auto& authorization : prepared->overview.authorizations) {
    if (authorization.operationId == prepared->overview.localOperationId) authority = authorization.label;
  }
  authority_.set_text(authority);
  for (const auto& conflict : prepared->draft.conflicts) {
    auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    auto* heading = Gtk::make_managed<Gtk::Label>();
    styleText(*heading, kConflictHeading, "qv-title");
    box->pack_start(*heading, Gtk::PACK_SHRINK);
    ConflictChoice view;
    view.recordId = conflict.recordId;
    Gtk::RadioButton::Group group;
    // GTK keeps one radio of a group active: this hidden one stands for "none yet".
    auto* none = Gtk::make_managed<Gtk::RadioButton>(group);
    none->set_no_show_all(true);
    box->pack_start(*none, Gtk::PACK_SHRINK);
    for (const auto& version : conflict.versions) {
      auto* radio = Gtk::make_managed<Gtk::RadioButton>(group);
      auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
      auto* title = Gtk::make_managed<Gtk::Label>();
      auto* subtitle = Gtk::make_managed<Gtk::Label>();
      const std::string titleText = sourceLabel(version.sourceId);
      const std::string subtitleText = candidateVersionSummary(version);
      styleText(*title, titleText);
      styleText(*subtitle, subtitleText, "qv-body-secondary");
      texts->pack_start(*title, Gtk::PACK_SHRINK);
      texts->pack_start(*subtitle, Gtk::PACK_SHRINK);
      radio->add(*texts);
      radio->get_accessible()->set_name(titleText + ", " + subtitleText);
      const std::string recordId = conflict.recordId;
      const std::string sourceId = version.sourceId;
      radio->signal_toggled().connect([this, radio, recordId, sourceId] {
        if (drawing_ || state_.busy || !radio->get_active()) return;
        state_.conflictChoices[recordId] = sourceId;
        redraw();
      });
      box->pack_start(*radio, Gtk::PACK_SHRINK);
      view.sourceIds.push_back(version.sourceId);
      view.radios.push_back(radio);
      view.titles.push_back(title);
      view.subtitles.push_back(subtitle);
    }
    conflicts_box_.pack_start(*box, Gtk::PACK_SHRINK);
    box->show_all();
    conflict_widgets_.push_back(std::move(box));
    none_radios_.push_back(none);
    conflict_views_.push_back(std::move(view));
  }
}

void PersonalRecoveryCandidateResolutionPanel::redraw() {
  drawing_ = true;
  const bool busy = state_.busy;
  const auto& overview = state_.overview;
  const auto& prepared = state_.preparedResolution;

  heading_.show();
  intro_.show();
  inspect_.setIdleLabel(overview ? "Refresh candidates" : "Inspect candidates");
  inspect_.set_sensitive(!busy);
  inspect_.show();
  rows_box_.set_visible(overview.has_value());
  const bool ownContributed = overview && [&] {
    const auto receipt = overview->receipts.find(overview->localOperationId);
    return receipt != overview->receipts.end() && receipt->second.has_value();
  }();
  contribute_.set_visible(overview && !ownContributed);
  contribute_.set_sensitive(!busy);
  const bool complete = overview && overview->allContributionsComplete();
  missing_.set_visible(overview && !complete);
  prepare_.set_visible(complete);
  prepare_.set_sensitive(!busy);

  review_.set_visible(prepared != nullptr);
  bool everyChosen = true;
  if (prepared) {
    authority_label_.show();
    authority_.show();
    authority_note_.show();
    identical_.set_visible(prepared->draft.conflicts.empty());
    conflicts_box_.set_visible(!prepared->draft.conflicts.empty());
    for (std::size_t i = 0; i < conflict_views_.size(); ++i) {
      const ConflictChoice& view = conflict_views_[i];
      const auto chosen = state_.conflictChoices.find(view.recordId);
      bool matched = false;
      for (std::size_t v = 0; v < view.radios.size(); ++v) {
        view.radios[v]->set_sensitive(!busy);
        if (chosen != state_.conflictChoices.end() && chosen->second == view.sourceIds[v]) {
          view.radios[v]->set_active(true);
          matched = true;
        }
      }
      if (!matched) {
        none_radios_[i]->set_active(true);
        everyChosen = false;
      }
    }
    choose_every_.set_visible(!everyChosen);
    confirm_.set_visible(everyChosen);
    confirm_.set_active(state_.confirmed);
    confirm_.set_sensitive(!busy);
    finalize_.set_visible(everyChosen);
    finalize_.set_sensitive(!busy && state_.confirmed);
  }

  progress_.set_visible(busy);
  if (busy && !pulse_.connected()) {
    progress_.pulse();
    pulse_ = Glib::signal_timeout().connect(
        [this] {
          progress_.pulse();
          return true;
        },
        120);
  } else if (!busy) {
    pulse_.disconnect();
  }
  message_.set_text(state_.message.value_or(""));
  message_.set_visible(state_.message.has_value());
  drawing_ = false;
}

}  // namespace qv::recovery_screens
