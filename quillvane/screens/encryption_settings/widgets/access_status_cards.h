// The two access cards of the "Data access" page. PersonalAccessStatusCard
// says whether Personal Access is usable on this device (and, given one,
// where the source authority anchor stands) and offers set-up or unlock;
// TeamAccessStatusCard lists Team Access per workspace with a refresh. Both
// only display their inputs and run the page's callbacks; they are rebuilt
// with new inputs, never updated in place.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>

#include "quillvane/services/access/desktop_access_orchestrator.h"

namespace qv::encryption_settings {

// Which button a Personal status offers.
enum class PersonalAccessAction { none, setUp, unlock };

struct PersonalAccessPresentation {
  std::string title;
  std::string text;
  PersonalAccessAction action = PersonalAccessAction::none;
};

PersonalAccessPresentation personalAccessPresentationOf(access::DesktopPersonalAccessStatus status);
// "Personal authority anchor: …".
std::string anchorLineOf(authority::PersonalSourceAuthorityEnrollmentStatus status);

class PersonalAccessStatusCard : public Gtk::Box {
 public:
  PersonalAccessStatusCard(access::DesktopPersonalAccessStatus status, std::function<void()> onSetUp,
                           std::function<void()> onUnlock,
                           std::optional<authority::PersonalSourceAuthorityEnrollmentStatus> enrollment);

  Gtk::Label& titleLabel() { return *title_; }
  Gtk::Label& textLabel() { return *text_; }
  // Nullptr without an enrollment status / without an action.
  Gtk::Label* anchorLabel() { return anchor_; }
  Gtk::Button* actionButton() { return action_; }

 private:
  Gtk::Label* title_ = nullptr;
  Gtk::Label* text_ = nullptr;
  Gtk::Label* anchor_ = nullptr;
  Gtk::Button* action_ = nullptr;
};

struct TeamAccessPresentation {
  const char* icon;
  std::string title;
  std::string description;
};

TeamAccessPresentation teamAccessPresentationOf(access::DesktopAccessStatus status);
std::string teamWorkspaceStatusText(access::DesktopTeamAccessStatus status);
// The cached-access sentence, or empty when it does not apply.
std::string cachedTeamAccessSentence(const access::DesktopAccessSnapshot& snapshot);

class TeamAccessStatusCard : public Gtk::Box {
 public:
  TeamAccessStatusCard(std::optional<access::DesktopAccessSnapshot> snapshot, bool refreshing,
                       std::function<void()> onRefresh);

  // All nullptr without a snapshot.
  Gtk::Label* titleLabel() { return title_; }
  Gtk::Label* descriptionLabel() { return description_; }
  Gtk::Label* cachedLabel() { return cached_; }
  Gtk::Button* refreshButton() { return refresh_; }
  // One per workspace: its name and its "Role: … - …" line.
  struct WorkspaceRow {
    Gtk::Label* name;
    Gtk::Label* subtitle;
    std::string iconName;
  };
  const std::vector<WorkspaceRow>& workspaceRows() const { return rows_; }

 private:
  Gtk::Label* title_ = nullptr;
  Gtk::Label* description_ = nullptr;
  Gtk::Label* cached_ = nullptr;
  Gtk::Button* refresh_ = nullptr;
  std::vector<WorkspaceRow> rows_;
};

}  // namespace qv::encryption_settings
