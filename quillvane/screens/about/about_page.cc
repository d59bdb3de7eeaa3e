#include "quillvane/screens/about/about_page.h"

#include <glib.h>

#include "base/async/detach.h"
#include "quillvane/screens/account/account_widgets.h"
#include "quillvane/services/update/quillvane_upgrader.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

namespace {

constexpr int kReleaseNotesLines = 15;

void plain(Gtk::Label& label, const std::string& text, const char* style) {
  label.set_use_markup(false);
  label.set_text(text);
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  if (style != nullptr) label.get_style_context()->add_class(style);
}

void smallItalic(Gtk::Label& label) {
  Pango::AttrList attributes;
  auto italic = Pango::Attribute::create_attr_style(Pango::STYLE_ITALIC);
  attributes.insert(italic);
  auto small = Pango::Attribute::create_attr_scale(PANGO_SCALE_SMALL);
  attributes.insert(small);
  label.set_attributes(attributes);
}

std::string mailto(const std::string& address) {
  gchar* path = g_uri_escape_string(address.c_str(), "@!$&'()*+,;=:", false);
  std::string uri = std::string("mailto:") + path;
  g_free(path);
  return uri;
}

}  // namespace

std::vector<AboutReleaseNotes> aboutReleaseNotes(const ConfigJson& map) {
  std::vector<AboutReleaseNotes> versions;
  if (!map.is_object()) return versions;
  for (const auto& [version, entries] : map.items()) {
    if (!entries.is_array()) continue;
    AboutReleaseNotes notes{version, {}};
    for (const auto& entry : entries) {
      if (entry.is_string()) notes.entries.push_back(entry.get<std::string>());
    }
    versions.push_back(std::move(notes));
  }
  return versions;
}

std::string cutToLines(const std::string& text, int lines) {
  std::size_t at = 0;
  for (int line = 0; line < lines; ++line) {
    at = text.find('\n', at);
    if (at == std::string::npos) return text;
    ++at;
  }
  if (at >= text.size()) return text;
  std::string cut = text.substr(0, at == 0 ? 0 : at - 1);
  return cut + "\xE2\x80\xA6";
}

AboutUpdateCard::AboutUpdateCard(std::shared_ptr<update::QuillvaneUpgrader> checker)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), checker_(std::move(checker)) {
  set_name("about-update-card");
  get_style_context()->add_class("qv-card");
  set_halign(Gtk::ALIGN_CENTER);
  plain(title_, "Update available", "qv-title");
  title_.get_accessible()->set_role(Atk::ROLE_HEADING);
  plain(message_, "", "qv-body");
  plain(prompt_, "Would you like to update now?", "qv-body-secondary");
  plain(notes_, "", "qv-body-secondary");
  notes_.set_name("about-update-notes");
  update_.set_label("Update now");
  update_.set_name("about-update-now");
  update_.get_style_context()->add_class("qv-filled");
  update_.signal_clicked().connect([this] {
    std::shared_ptr<update::QuillvaneUpgrader> checker = checker_;
    detach(checker->sendUserToAppStore(), [](std::exception_ptr) {});
  });
  pack_start(title_, Gtk::PACK_SHRINK);
  pack_start(message_, Gtk::PACK_SHRINK);
  pack_start(prompt_, Gtk::PACK_SHRINK);
  pack_start(notes_, Gtk::PACK_SHRINK);
  pack_start(update_, Gtk::PACK_SHRINK);
  show_all_children();
  // No room at all until a newer version is offered.
  set_no_show_all(true);
  hide();
}

AboutUpdateCard::~AboutUpdateCard() { *alive_ = false; }

void AboutUpdateCard::ask() {
  if (asked_ || !checker_) return;
  asked_ = true;
  detach(check(checker_, this, alive_), [](std::exception_ptr) {});
}

Task<void> AboutUpdateCard::check(std::shared_ptr<update::QuillvaneUpgrader> checker, AboutUpdateCard* card,
                                  std::shared_ptr<bool> alive) {
  try {
    co_await checker->initialize();
  } catch (...) {
    co_return;
  }
  if (*alive) card->showOffer();
}

void AboutUpdateCard::showOffer() {
  const auto& release = checker_->offeredRelease();
  if (!release) return;
  message_.set_text("Quillvane " + release->version.text() + " is available; you have " +
                    checker_->installedVersion() + ".");
  notes_.set_text(release->releaseNotes ? cutToLines(*release->releaseNotes, kReleaseNotesLines) : "");
  notes_.set_visible(release->releaseNotes.has_value());
  show();
}

AboutPage::AboutPage(Content content, std::shared_ptr<WindowControls> windowControls)
    : BaseScaffold(kTitle, {}, accountPageOptions(std::move(windowControls))), open_url_(std::move(content.openUrl)) {
  set_name("about-page");
  list_.set_name("about-list");
  list_.set_border_width(10);
  addAbout();
  addFeatures();
  if (content.feedback) {
    feedback_ = std::make_unique<ReachoutCampaignAboutSection>(std::move(content.feedback));
    list_.pack_start(*feedback_, Gtk::PACK_SHRINK);
  }
  auto& block = *Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  addContacts(block, content);
  addReleaseNotes(block, content.releaseNotes);
  if (content.updateChecker) {
    update_card_ = std::make_unique<AboutUpdateCard>(std::move(content.updateChecker));
    block.pack_start(*update_card_, Gtk::PACK_SHRINK);
  }
  list_.pack_start(block, Gtk::PACK_SHRINK);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_vexpand(true);
  scroller_.add(list_);
  body().pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  trackScrolling(scroller_);
  show_all_children();
}

void AboutPage::on_map() {
  BaseScaffold::on_map();
  // The card stays hidden until it has something to offer, so the page asks.
  if (update_card_) update_card_->ask();
}

Gtk::Label& AboutPage::heading(const std::string& title) {
  auto& label = *Gtk::make_managed<Gtk::Label>();
  plain(label, title, "qv-title-large");
  label.get_style_context()->add_class("qv-about-heading");
  label.get_accessible()->set_role(Atk::ROLE_HEADING);
  return label;
}

Gtk::Label& AboutPage::text(const std::string& shown, const char* style) {
  auto& label = *Gtk::make_managed<Gtk::Label>();
  plain(label, shown, style);
  return label;
}

void AboutPage::addAbout() {
  list_.pack_start(heading("About"), Gtk::PACK_SHRINK);
  Gtk::Label& about = text(
      "Quillvane is a time tracking app for desktop.\n\nIt is designed to be simple and easy to use, while still "
      "providing powerful features for advanced users.\n\nWe are not looking to sell your data or even collect it "
      "for that matter.\n",
      "qv-body");
  about.set_name("about-text");
  about.set_margin_start(8);
  about.set_margin_top(8);
  list_.pack_start(about, Gtk::PACK_SHRINK);
}

void AboutPage::addFeatures() {
  list_.pack_start(heading("Features"), Gtk::PACK_SHRINK);
  for (const char* feature : {"Track your time expenditure.", "Edit previous tasks.", "Export data as CSV.",
                              "Jira integration", "Full respect for your data."}) {
    auto& row = *Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto& check = *Gtk::make_managed<Gtk::Image>();
    check.set_from_icon_name("object-select-symbolic", Gtk::ICON_SIZE_BUTTON);
    row.pack_start(check, Gtk::PACK_SHRINK);
    row.pack_start(text(feature, "qv-body"), Gtk::PACK_EXPAND_WIDGET);
    list_.pack_start(row, Gtk::PACK_SHRINK);
  }
}

void AboutPage::addContacts(Gtk::Box& block, const Content& content) {
  Gtk::Label& title = heading("Contact Us");
  title.set_margin_top(10);
  title.set_margin_bottom(10);
  block.pack_start(title, Gtk::PACK_SHRINK);
  struct Contact {
    const char* hint;
    const char* icon;
    std::string shown;
    std::string uri;
    const char* name;
  };
  const Contact contacts[] = {
      {"Visit our website!", "emblem-web-symbolic", content.website, content.website, "about-contact-website"},
      {"Want to talk to us? Got any feedback? Get in touch!", "mail-unread-symbolic", content.infoMail,
       mailto(content.infoMail), "about-contact-info"},
      {"Got issues? Do let us know so we can fix them!", "mail-unread-symbolic", content.supportMail,
       mailto(content.supportMail), "about-contact-support"},
  };
  auto& pairs = *Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
  pairs.set_margin_start(10);
  for (const Contact& contact : contacts) {
    auto& pair = *Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    Gtk::Label& hint = text(contact.hint, "qv-body-secondary");
    smallItalic(hint);
    auto& row = *Gtk::make_managed<Gtk::Button>();
    row.set_name(contact.name);
    row.set_relief(Gtk::RELIEF_NONE);
    auto& inside = *Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto& icon = *Gtk::make_managed<Gtk::Image>();
    icon.set_from_icon_name(contact.icon, Gtk::ICON_SIZE_BUTTON);
    inside.pack_start(icon, Gtk::PACK_SHRINK);
    inside.pack_start(text(contact.shown, "qv-body"), Gtk::PACK_EXPAND_WIDGET);
    row.add(inside);
    row.get_accessible()->set_name(contact.shown.empty() ? contact.hint : contact.shown);
    row.signal_clicked().connect([this, uri = contact.uri] { open(uri); });
    contact_rows_.push_back(&row);
    pair.pack_start(hint, Gtk::PACK_SHRINK);
    pair.pack_start(row, Gtk::PACK_SHRINK);
    pairs.pack_start(pair, Gtk::PACK_SHRINK);
  }
  block.pack_start(pairs, Gtk::PACK_SHRINK);
}

void AboutPage::addReleaseNotes(Gtk::Box& block, const ConfigJson& map) {
  Gtk::Label& title = heading("Release notes");
  title.set_margin_top(10);
  block.pack_start(title, Gtk::PACK_SHRINK);
  auto& notes = *Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  notes.set_name("about-release-notes");
  notes.set_margin_start(8);
  notes.pack_start(text("Currently installed version:", "qv-body"), Gtk::PACK_SHRINK);
  for (const AboutReleaseNotes& version : aboutReleaseNotes(map)) {
    Gtk::Label& name = text("v" + version.version, "qv-title");
    name.set_xalign(0.5);
    name.set_justify(Gtk::JUSTIFY_CENTER);
    notes.pack_start(name, Gtk::PACK_SHRINK);
    for (const std::string& entry : version.entries) {
      Gtk::Label& line = text("- " + entry, "qv-body-secondary");
      smallItalic(line);
      notes.pack_start(line, Gtk::PACK_SHRINK);
    }
  }
  block.pack_start(notes, Gtk::PACK_SHRINK);
}

void AboutPage::open(const std::string& url) {
  if (!open_url_) return;
  detach(open_url_(url), [](std::exception_ptr) {});
}

}  // namespace qv
