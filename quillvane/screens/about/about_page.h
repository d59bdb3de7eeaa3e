// The about screen, titled "About Quillvane": one scrolling list of the
// "About" text, the features, the feedback entry (nothing without an open
// campaign), the contact rows (opened through the browser opener, outcome
// not shown), the release notes of the release-notes map in file order and,
// centred, the update card, which takes no room unless the update feed
// offers a newer version. Everything shown is plain text.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/config/config_json.h"
#include "quillvane/screens/about/reachout_campaign_about_section.h"
#include "quillvane/widgets/base_scaffold.h"

namespace qv {

namespace update {
class QuillvaneUpgrader;
}

// One version of the release notes: "v" and its name, then its entries.
struct AboutReleaseNotes {
  std::string version;
  std::vector<std::string> entries;
  friend bool operator==(const AboutReleaseNotes&, const AboutReleaseNotes&) = default;
};

// The versions of the map in file order; a version whose value is not a
// list, and entries that are not texts, cannot be shown and are left out.
std::vector<AboutReleaseNotes> aboutReleaseNotes(const ConfigJson& map);
// The release notes of an update cut to `lines` lines, with an ellipsis
// when cut.
std::string cutToLines(const std::string& text, int lines);

// The update checker's in-page card: it asks the feed when first shown and
// appears only when a newer version is offered, with one action to update.
class AboutUpdateCard : public Gtk::Box {
 public:
  explicit AboutUpdateCard(std::shared_ptr<update::QuillvaneUpgrader> checker);
  ~AboutUpdateCard() override;
  // Reads the feed once, the first time the page shows the card's place.
  void ask();
  Gtk::Label& title() { return title_; }
  Gtk::Label& message() { return message_; }
  Gtk::Button& updateButton() { return update_; }

 private:
  static Task<void> check(std::shared_ptr<update::QuillvaneUpgrader> checker, AboutUpdateCard* card,
                          std::shared_ptr<bool> alive);
  void showOffer();

  std::shared_ptr<update::QuillvaneUpgrader> checker_;
  bool asked_ = false;
  Gtk::Label title_;
  Gtk::Label message_;
  Gtk::Label prompt_;
  Gtk::Label notes_;
  Gtk::Button update_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class AboutPage : public BaseScaffold {
 public:
  static constexpr char kTitle[] = "About Quillvane";

  struct Content {
    std::string website;
    std::string infoMail;
    std::string supportMail;
    ConfigJson releaseNotes = ConfigJson::object();
    // Null: no feedback entry.
    std::unique_ptr<ReachoutCampaignAboutSectionController> feedback;
    // Null: no update card.
    std::shared_ptr<update::QuillvaneUpgrader> updateChecker;
    // The browser opener; its outcome is not shown.
    std::function<Task<void>(std::string url)> openUrl;
  };

  explicit AboutPage(Content content, std::shared_ptr<WindowControls> windowControls = nullptr);

  Gtk::Box& list() { return list_; }
  ReachoutCampaignAboutSection* feedback() { return feedback_.get(); }
  AboutUpdateCard* updateCard() { return update_card_.get(); }
  // The contact rows: web site, general address, support address.
  const std::vector<Gtk::Button*>& contactRows() const { return contact_rows_; }

 protected:
  void on_map() override;

 private:
  Gtk::Label& heading(const std::string& text);
  Gtk::Label& text(const std::string& text, const char* style);
  void addAbout();
  void addFeatures();
  void addContacts(Gtk::Box& block, const Content& content);
  void addReleaseNotes(Gtk::Box& block, const ConfigJson& map);
  void open(const std::string& url);

  std::function<Task<void>(std::string url)> open_url_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 8};
  std::unique_ptr<ReachoutCampaignAboutSection> feedback_;
  std::unique_ptr<AboutUpdateCard> update_card_;
  std::vector<Gtk::Button*> contact_rows_;
};

}  // namespace qv
