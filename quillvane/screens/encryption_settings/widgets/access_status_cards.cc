#include "quillvane/screens/encryption_settings/widgets/access_status_cards.h"

#include <utility>

#include "quillvane/screens/encryption_settings/widgets/data_access_parts.h"

namespace qv::encryption_settings {

using access::DesktopAccessStatus;
using access::DesktopPersonalAccessStatus;
using access::DesktopTeamAccessStatus;
using authority::PersonalSourceAuthorityEnrollmentStatus;

PersonalAccessPresentation personalAccessPresentationOf(DesktopPersonalAccessStatus status) {
  switch (status) {
    case DesktopPersonalAccessStatus::ready:
      return {"Personal Access ready", "Personal Access is ready on this device.", PersonalAccessAction::none};
    case DesktopPersonalAccessStatus::availableOnDevice:
      return {"Personal Access available on this device",
              "Current account status could not be confirmed online, but local access remains available.",
              PersonalAccessAction::none};
    case DesktopPersonalAccessStatus::locked:
      return {"Personal Access locked", "Unlock Personal Access with an access method saved from another device.",
              PersonalAccessAction::unlock};
    case DesktopPersonalAccessStatus::notSetUp:
      return {"Personal Access not set up", "Set up Personal Access to protect and sync records on this device.",
              PersonalAccessAction::setUp};
    case DesktopPersonalAccessStatus::finishSetup:
      return {"Finish Personal Access setup",
              "Add the required access method before this device can rely on Personal Access.",
              PersonalAccessAction::setUp};
    case DesktopPersonalAccessStatus::olderAccessAvailable:
      return {"Older Personal Access available",
              "This device has older access. Unlock the current Personal Access to continue.",
              PersonalAccessAction::unlock};
    case DesktopPersonalAccessStatus::repairNeeded:
      return {"Personal Access needs repair",
              "Personal Access on this device needs repair before it can be used. Refresh this page after "
              "resolving the affected access.",
              PersonalAccessAction::none};
    case DesktopPersonalAccessStatus::unavailable:
      break;
  }
  return {"Online status unavailable",
          "This device could not confirm Personal Access with your account. Sign in or restore connectivity, then "
          "refresh this page.",
          PersonalAccessAction::none};
}

std::string anchorLineOf(PersonalSourceAuthorityEnrollmentStatus status) {
  switch (status) {
    case PersonalSourceAuthorityEnrollmentStatus::enrolled:
      return "Personal authority anchor: enrolled.";
    case PersonalSourceAuthorityEnrollmentStatus::enrollmentPending:
      return "Personal authority anchor: enrollment pending.";
    case PersonalSourceAuthorityEnrollmentStatus::unlockRequired:
      return "Personal authority anchor: unlock required to enroll.";
    case PersonalSourceAuthorityEnrollmentStatus::authorityAmbiguous:
      return "Personal authority anchor: current authority is ambiguous.";
    case PersonalSourceAuthorityEnrollmentStatus::coverageIncomplete:
      return "Personal authority anchor: Personal key coverage is incomplete.";
    case PersonalSourceAuthorityEnrollmentStatus::recoveryInProgress:
      return "Personal authority anchor: recovery is in progress.";
    case PersonalSourceAuthorityEnrollmentStatus::anchorConflict:
      return "Personal authority anchor: conflict detected.";
    case PersonalSourceAuthorityEnrollmentStatus::unsupportedLegacyState:
      break;
  }
  return "Personal authority anchor: this legacy state is unsupported.";
}

PersonalAccessStatusCard::PersonalAccessStatusCard(
    DesktopPersonalAccessStatus status, std::function<void()> onSetUp, std::function<void()> onUnlock,
    std::optional<PersonalSourceAuthorityEnrollmentStatus> enrollment)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8) {
  get_style_context()->add_class("qv-da-card");
  const PersonalAccessPresentation shown = personalAccessPresentationOf(status);
  title_ = dataAccessLabel(shown.title, "qv-da-semibold");
  text_ = dataAccessLabel(shown.text);
  markLiveRegion(*text_);
  pack_start(*title_, Gtk::PACK_SHRINK);
  pack_start(*text_, Gtk::PACK_SHRINK);
  if (enrollment) {
    anchor_ = dataAccessLabel(anchorLineOf(*enrollment), "qv-da-small");
    markLiveRegion(*anchor_);
    pack_start(*anchor_, Gtk::PACK_SHRINK);
  }
  if (shown.action == PersonalAccessAction::setUp) {
    action_ = dataAccessButton("Set up Personal Access", nullptr, "filled");
    action_->signal_clicked().connect([onSetUp = std::move(onSetUp)] {
      if (onSetUp) onSetUp();
    });
  } else if (shown.action == PersonalAccessAction::unlock) {
    action_ = dataAccessButton("Unlock Personal Access", nullptr, "outlined");
    action_->signal_clicked().connect([onUnlock = std::move(onUnlock)] {
      if (onUnlock) onUnlock();
    });
  }
  if (action_ != nullptr) pack_start(*action_, Gtk::PACK_SHRINK);
  show_all();
}

TeamAccessPresentation teamAccessPresentationOf(DesktopAccessStatus status) {
  switch (status) {
    case DesktopAccessStatus::personalOnly:
      return {"avatar-default-symbolic", "No active Team Access",
              "No active workspace membership is currently assigned to this account."};
    case DesktopAccessStatus::teamAccessReady:
      return {"emblem-ok-symbolic", "Team Access Ready",
              "Workspace access is available on this device for your active memberships."};
    case DesktopAccessStatus::teamAccessPending:
      return {"system-lock-screen-symbolic", "Team Access Pending",
              "Workspace membership exists, but at least one workspace is not yet enabled on this device."};
    case DesktopAccessStatus::personalAccessRequired:
      return {"changes-prevent-symbolic", "Personal Access Required",
              "Set up or unlock Personal Access on this device before Team Access can be checked."};
    case DesktopAccessStatus::workspaceStatusUnavailable:
      break;
  }
  return {"network-offline-symbolic", "Workspace Status Unavailable",
          "Current workspace membership could not be verified right now."};
}

std::string teamWorkspaceStatusText(DesktopTeamAccessStatus status) {
  switch (status) {
    case DesktopTeamAccessStatus::ready: return "Ready on this device";
    case DesktopTeamAccessStatus::locked: return "Locked on this device";
    case DesktopTeamAccessStatus::adminGrantNeeded: return "An admin grant is needed";
    case DesktopTeamAccessStatus::notSetUp: return "Not set up for this workspace";
    case DesktopTeamAccessStatus::olderAccessAvailable: return "Older access is available on this device";
    case DesktopTeamAccessStatus::repairNeeded: return "Needs repair before it can be used";
    case DesktopTeamAccessStatus::blocked: return "Blocked on this device";
    case DesktopTeamAccessStatus::unavailable: break;
  }
  return "Status unavailable";
}

std::string cachedTeamAccessSentence(const access::DesktopAccessSnapshot& snapshot) {
  const std::size_t count = snapshot.cachedTeamWorkspaceCount;
  if (snapshot.workspaceStatusAvailable || count < 1) return "";
  return "This device still has cached Team Access for " + std::to_string(count) + " workspace" +
         (count == 1 ? "" : "s") + ", but current membership could not be confirmed online.";
}

TeamAccessStatusCard::TeamAccessStatusCard(std::optional<access::DesktopAccessSnapshot> snapshot, bool refreshing,
                                           std::function<void()> onRefresh)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8) {
  if (!snapshot) return;
  get_style_context()->add_class("qv-da-card");
  const TeamAccessPresentation shown = teamAccessPresentationOf(snapshot->status);
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  header->pack_start(*dataAccessIcon(shown.icon, kPrimaryColour), Gtk::PACK_SHRINK);
  title_ = dataAccessLabel(shown.title, "qv-da-semibold");
  header->pack_start(*title_, Gtk::PACK_SHRINK);
  pack_start(*header, Gtk::PACK_SHRINK);
  description_ = dataAccessLabel(shown.description);
  pack_start(*description_, Gtk::PACK_SHRINK);
  if (const std::string cached = cachedTeamAccessSentence(*snapshot); !cached.empty()) {
    cached_ = dataAccessLabel(cached, "qv-da-small");
    pack_start(*cached_, Gtk::PACK_SHRINK);
  }
  for (const access::DesktopAccessWorkspaceState& workspace : snapshot->workspaces) {
    const char* icon = "document-open-recent-symbolic";
    const char* colour = kSecondaryColour;
    if (workspace.teamStatus == DesktopTeamAccessStatus::ready) {
      icon = "emblem-ok-symbolic";
      colour = kPrimaryColour;
    } else if (workspace.teamStatus == DesktopTeamAccessStatus::unavailable) {
      icon = "network-offline-symbolic";
    }
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
    row->pack_start(*dataAccessIcon(icon, colour), Gtk::PACK_SHRINK);
    auto* lines = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    Gtk::Label* name = dataAccessLabel(workspace.workspaceName, "qv-body");
    Gtk::Label* subtitle =
        dataAccessLabel("Role: " + workspace.role + " - " + teamWorkspaceStatusText(workspace.teamStatus), "qv-da-small");
    lines->pack_start(*name, Gtk::PACK_SHRINK);
    lines->pack_start(*subtitle, Gtk::PACK_SHRINK);
    row->pack_start(*lines, Gtk::PACK_EXPAND_WIDGET);
    pack_start(*row, Gtk::PACK_SHRINK);
    rows_.push_back({name, subtitle, icon});
  }
  refresh_ = Gtk::make_managed<Gtk::Button>();
  refresh_->get_style_context()->add_class("qv-outlined");
  refresh_->set_halign(Gtk::ALIGN_START);
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  if (refreshing) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->start();
    content->pack_start(*spinner, Gtk::PACK_SHRINK);
  } else {
    content->pack_start(*dataAccessIcon("view-refresh-symbolic"), Gtk::PACK_SHRINK);
  }
  auto* label = Gtk::make_managed<Gtk::Label>("Refresh team access");
  label->set_name("button-label");
  content->pack_start(*label, Gtk::PACK_SHRINK);
  refresh_->add(*content);
  if (auto accessible = refresh_->get_accessible()) accessible->set_name("Refresh team access");
  refresh_->set_sensitive(!refreshing);
  refresh_->signal_clicked().connect([onRefresh = std::move(onRefresh)] {
    if (onRefresh) onRefresh();
  });
  pack_start(*refresh_, Gtk::PACK_SHRINK);
  pack_start(*dataAccessLabel("Refreshes access for your current team workspaces on this device.", "qv-da-small"),
             Gtk::PACK_SHRINK);
  show_all();
}

}  // namespace qv::encryption_settings
