// The feedback prompt around one build of the screen stack: it shows the
// stack unchanged and runs a ReachoutPromptObserver over it, with the
// campaign's dialog modal over the window (title and text as plain text;
// "Not now", "Don't ask again", "Share your experience") and the later
// notice on the page on top. A new one comes with every session's stack.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/completer.h"
#include "quillvane/services/reachout/reachout_prompt_observer.h"

namespace qv {

class NavigationService;

// Opens an address in the browser; throws when it could not.
using BrowserOpener = std::function<Task<void>(std::string url)>;

// The browser opener as a campaign opener: true when it opened the link.
std::function<Task<bool>(std::string url)> campaignOpener(BrowserOpener open);

// The campaign's modal dialog; `done` hears its result once.
class ReachoutCampaignDialog : public Gtk::Dialog {
 public:
  // `themeClass`: the style class of the theme of the frame it is shown over.
  ReachoutCampaignDialog(Gtk::Window* parent, const std::string& themeClass, const ReachoutCampaign& campaign,
                         ReachoutDialogActions actions);
  Task<std::optional<ReachoutDialogResult>> result() { return done_.future(); }
  Gtk::Label& titleLabel() { return title_; }
  Gtk::Label& text() { return text_; }

 protected:
  void on_response(int response) override;

 private:
  static Task<void> suppress(ReachoutCampaignDialog* dialog, std::shared_ptr<bool> alive,
                             std::function<Task<void>()> action);
  static Task<void> share(ReachoutCampaignDialog* dialog, std::shared_ptr<bool> alive,
                          std::function<Task<bool>()> action);
  void finish(std::optional<ReachoutDialogResult> result);

  ReachoutDialogActions actions_;
  Gtk::Label title_;
  Gtk::Label text_;
  Completer<std::optional<ReachoutDialogResult>> done_;
  bool busy_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class ReachoutPromptFrame : public Gtk::EventBox {
 public:
  // `observer` is built once the frame exists, with the hooks it gives.
  using ObserverFactory = std::function<std::unique_ptr<ReachoutPromptObserver>(ReachoutPromptObserver::Hooks hooks)>;

  ReachoutPromptFrame(std::unique_ptr<Gtk::Widget> screens, ObserverFactory observer,
                      std::function<std::shared_ptr<NavigationService>()> navigation, BrowserOpener open);
  ~ReachoutPromptFrame() override;

  Gtk::Widget& screens() { return *screens_; }
  ReachoutPromptObserver* observer() { return observer_.get(); }
  // The dialog while one is shown.
  ReachoutCampaignDialog* dialog() { return dialog_.get(); }

 private:
  ReachoutPromptObserver::Hooks hooks();
  Task<std::optional<ReachoutDialogResult>> showDialog(ReachoutCampaign campaign, ReachoutDialogActions actions);

  std::unique_ptr<Gtk::Widget> screens_;
  std::function<std::shared_ptr<NavigationService>()> navigation_;
  BrowserOpener open_;
  std::unique_ptr<ReachoutCampaignDialog> dialog_;
  std::unique_ptr<ReachoutPromptObserver> observer_;
  sigc::connection first_draw_;
  // A dialog that waits for another modal one over the window to close.
  sigc::connection blocked_by_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The screens inside a prompt frame over the session's sign-in state, the
// device preferences and a new ReachoutService of the configured base; the
// screens alone when the session lacks the configuration or preferences.
std::unique_ptr<Gtk::Widget> wrapInReachoutPrompt(std::unique_ptr<Gtk::Widget> screens, BrowserOpener open);

// A new ReachoutService of the session's configuration; null without one.
std::shared_ptr<ReachoutService> sessionReachoutService();

}  // namespace qv
