#include "quillvane/screens/account/profile_page.h"

#include "quillvane/screens/account/account_widgets.h"
#include "quillvane/screens/startup/stopwatch_logo.h"
#include "quillvane/theme/app_frame.h"

namespace qv {

namespace {

Gtk::Label& managedText(const std::string& text, const char* style, bool centred = false) {
  auto* label = Gtk::manage(new Gtk::Label());
  styleText(*label, text, style, centred);
  return *label;
}

Gtk::Box& managedBox(Gtk::Orientation orientation, int spacing) {
  return *Gtk::manage(new Gtk::Box(orientation, spacing));
}

Gtk::Box& surfaceCard(const char* name) {
  Gtk::Box& card = managedBox(Gtk::ORIENTATION_VERTICAL, 12);
  card.set_name(name);
  card.get_style_context()->add_class("qv-card");
  card.set_margin_start(20);
  card.set_margin_end(20);
  return card;
}

AccountButton& managedButton(const std::string& name, const std::string& label, const std::string& icon,
                             const char* style) {
  return *Gtk::manage(new AccountButton(name, label, icon, style));
}

Gtk::Widget& detailRow(const std::string& icon, const std::string& label, const std::string& value,
                       const char* name) {
  Gtk::Box& row = managedBox(Gtk::ORIENTATION_HORIZONTAL, 8);
  row.set_name(name);
  auto* image = Gtk::manage(new Gtk::Image());
  image->set_from_icon_name(icon, Gtk::ICON_SIZE_MENU);
  image->get_style_context()->add_class("qv-muted");
  row.pack_start(*image, Gtk::PACK_SHRINK);
  row.pack_start(managedText(label + ":", "qv-body-secondary"), Gtk::PACK_SHRINK);
  Gtk::Label& shown = managedText(value, "qv-body");
  shown.set_name(std::string(name) + "-value");
  row.pack_start(shown, Gtk::PACK_EXPAND_WIDGET);
  return row;
}

}  // namespace

ProfilePage::ProfilePage(std::unique_ptr<ProfilePageController> controller,
                         std::shared_ptr<WindowControls> windowControls)
    : BaseScaffold(ProfilePageController::kTitle, {}, accountPageOptions(std::move(windowControls), EdgeInsets::all(0))),
      controller_(std::move(controller)) {
  set_name("profile-page");
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  scroller_.set_vexpand(true);
  scroller_.add(content_);
  body().pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  trackScrolling(scroller_);
  show_all_children();
  subscription_ = controller_->addListener([this] {
    refreshActions();
    scheduleRebuild();
  });
  rebuild();
}

ProfilePage::~ProfilePage() {
  pending_rebuild_.disconnect();
  if (handle_) *handle_ = nullptr;
  if (dialog_) dialog_->hide();
  signed_in_buttons_.clear();
  for (Gtk::Widget* child : content_.get_children()) {
    content_.remove(*child);
    delete child;
  }
}

void ProfilePage::bindHandle(std::shared_ptr<ProfilePage*> handle) {
  handle_ = std::move(handle);
  *handle_ = this;
}

// After the handler that changed the state: a press may be what leads to
// the content that replaces its own button.
void ProfilePage::scheduleRebuild() {
  if (pending_rebuild_.connected()) return;
  pending_rebuild_ = Glib::signal_idle().connect([this] {
    rebuild();
    return false;
  });
}

Gtk::Widget* ProfilePage::find(const std::string& name) {
  std::function<Gtk::Widget*(Gtk::Widget&)> search = [&](Gtk::Widget& widget) -> Gtk::Widget* {
    if (widget.get_name() == name) return &widget;
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
      for (Gtk::Widget* child : container->get_children()) {
        if (Gtk::Widget* found = search(*child)) return found;
      }
    }
    return nullptr;
  };
  return search(content_);
}

void ProfilePage::rebuild() {
  // The last content's state is kept until a new one is drawn; its
  // buttons go with it.
  signed_in_buttons_.clear();
  for (Gtk::Widget* child : content_.get_children()) {
    content_.remove(*child);
    delete child;
  }
  drawn_ = controller_->content();
  switch (drawn_) {
    case ProfilePageController::Content::progress: {
      auto* spinner = new Gtk::Spinner();
      spinner->set_name("profile-progress");
      spinner->set_size_request(32, 32);
      spinner->set_halign(Gtk::ALIGN_CENTER);
      spinner->set_valign(Gtk::ALIGN_CENTER);
      spinner->set_vexpand(true);
      spinner->start();
      spinner->get_accessible()->set_name("Loading profile");
      content_.pack_start(*spinner, Gtk::PACK_EXPAND_WIDGET);
      break;
    }
    case ProfilePageController::Content::error:
      content_.pack_start(buildError(), Gtk::PACK_EXPAND_WIDGET);
      break;
    case ProfilePageController::Content::profile:
      content_.pack_start(buildProfile(), Gtk::PACK_SHRINK);
      break;
  }
  content_.show_all();
  refreshActions();
}

Gtk::Widget& ProfilePage::buildError() {
  Gtk::Box& card = *new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12);
  card.set_name("profile-error-card");
  card.set_valign(Gtk::ALIGN_CENTER);
  card.set_margin_start(20);
  card.set_margin_end(20);
  auto* icon = Gtk::manage(new Gtk::Image());
  icon->set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_DIALOG);
  icon->get_style_context()->add_class("qv-error-text");
  card.pack_start(*icon, Gtk::PACK_SHRINK);
  card.pack_start(managedText("Sorry, we couldn't load your profile right now.", "qv-title", true), Gtk::PACK_SHRINK);
  Gtk::Label& message = managedText(controller_->errorMessage(), "qv-error-text", true);
  message.set_name("profile-error-message");
  card.pack_start(message, Gtk::PACK_SHRINK);
  AccountButton& retry = managedButton("profile-retry", "Retry", "view-refresh-symbolic", "qv-filled");
  retry.set_halign(Gtk::ALIGN_CENTER);
  retry.signal_clicked().connect([this] { controller_->retry(); });
  card.pack_start(retry, Gtk::PACK_SHRINK);
  return card;
}

Gtk::Widget& ProfilePage::buildProfile() {
  const UserPersonalInfoWithStatus& shown = *controller_->profile();
  Gtk::Box& column = *new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0);
  column.set_name("profile-card");
  column.set_margin_top(20);
  column.set_margin_bottom(20);
  if (shown.status == UserStatus::loggedOut) {
    Gtk::Box& card = surfaceCard("profile-signed-out-card");
    Gtk::Box& row = managedBox(Gtk::ORIENTATION_HORIZONTAL, 12);
    auto* icon = Gtk::manage(new Gtk::Image());
    icon->set_from_icon_name("avatar-default-symbolic", Gtk::ICON_SIZE_DIALOG);
    row.pack_start(*icon, Gtk::PACK_SHRINK);
    Gtk::Box& texts = managedBox(Gtk::ORIENTATION_VERTICAL, 4);
    texts.pack_start(managedText("Signed out", "qv-title"), Gtk::PACK_SHRINK);
    texts.pack_start(managedText("Sign in to view your account details.", "qv-body-secondary"), Gtk::PACK_SHRINK);
    row.pack_start(texts, Gtk::PACK_EXPAND_WIDGET);
    card.pack_start(row, Gtk::PACK_SHRINK);
    column.pack_start(card, Gtk::PACK_SHRINK);
    column.pack_start(buildActions(), Gtk::PACK_SHRINK);
    return column;
  }
  if (controller_->showsWelcomeCard()) {
    Gtk::Box& card = surfaceCard("profile-welcome-card");
    auto* logo = Gtk::manage(new StopwatchLogo(80));
    logo->set_halign(Gtk::ALIGN_CENTER);
    card.pack_start(*logo, Gtk::PACK_SHRINK);
    card.pack_start(managedText("Welcome to Quillvane!", "qv-title-large", true), Gtk::PACK_SHRINK);
    card.pack_start(managedText("Start tracking your time and boost your productivity", "qv-body-secondary", true),
                    Gtk::PACK_SHRINK);
    const struct {
      const char* icon;
      const char* title;
      const char* description;
    } benefits[] = {
        {"alarm-symbolic", "Time Tracking", "Track time spent on tasks with simple start/stop controls"},
        {"emblem-synchronizing-symbolic", "Shared Folder Sync", "Sync your data across all devices through a shared folder"},
        {"applications-engineering-symbolic", "Jira Integration", "Seamlessly log work to Jira with automated sync"},
    };
    for (const auto& benefit : benefits) {
      Gtk::Box& row = managedBox(Gtk::ORIENTATION_HORIZONTAL, 12);
      auto* icon = Gtk::manage(new Gtk::Image());
      icon->set_from_icon_name(benefit.icon, Gtk::ICON_SIZE_LARGE_TOOLBAR);
      icon->get_style_context()->add_class("qv-chip");
      row.pack_start(*icon, Gtk::PACK_SHRINK);
      Gtk::Box& texts = managedBox(Gtk::ORIENTATION_VERTICAL, 2);
      texts.pack_start(managedText(benefit.title, "qv-title"), Gtk::PACK_SHRINK);
      texts.pack_start(managedText(benefit.description, "qv-body-secondary"), Gtk::PACK_SHRINK);
      row.pack_start(texts, Gtk::PACK_EXPAND_WIDGET);
      card.pack_start(row, Gtk::PACK_SHRINK);
    }
    Gtk::Box& ready = managedBox(Gtk::ORIENTATION_VERTICAL, 4);
    ready.get_style_context()->add_class("qv-chip");
    ready.pack_start(managedText("Ready to get started?", "qv-title", true), Gtk::PACK_SHRINK);
    ready.pack_start(managedText("Create an account to sync your time across all your devices.", "qv-body-secondary",
                                 true),
                     Gtk::PACK_SHRINK);
    card.pack_start(ready, Gtk::PACK_SHRINK);
    column.pack_start(card, Gtk::PACK_SHRINK);
  } else {
    const auto& information = shown.personalInformation;
    Gtk::Box& card = surfaceCard("profile-user-info-card");
    Gtk::Box& header = managedBox(Gtk::ORIENTATION_HORIZONTAL, 20);
    header.set_name("profile-identity-header");
    header.pack_start(*Gtk::manage(new InitialsAvatar(controller_->initials())), Gtk::PACK_SHRINK);
    Gtk::Box& names = managedBox(Gtk::ORIENTATION_VERTICAL, 4);
    names.set_valign(Gtk::ALIGN_CENTER);
    Gtk::Label& name = managedText(controller_->displayName(), "qv-headline");
    name.set_name("profile-display-name");
    names.pack_start(name, Gtk::PACK_SHRINK);
    names.pack_start(managedText("Welcome to Quillvane", "qv-body-secondary"), Gtk::PACK_SHRINK);
    header.pack_start(names, Gtk::PACK_EXPAND_WIDGET);
    card.pack_start(header, Gtk::PACK_SHRINK);
    Gtk::Box& contact = managedBox(Gtk::ORIENTATION_VERTICAL, 8);
    contact.set_name("profile-contact-section");
    contact.set_margin_top(20);
    contact.get_style_context()->add_class("qv-chip");
    contact.pack_start(managedText("Profile", "qv-title"), Gtk::PACK_SHRINK);
    contact.pack_start(detailRow("mail-unread-symbolic", "Email", controller_->email(), "profile-email"),
                       Gtk::PACK_SHRINK);
    contact.pack_start(detailRow("avatar-default-symbolic", "Username", information.username, "profile-username"),
                       Gtk::PACK_SHRINK);
    card.pack_start(contact, Gtk::PACK_SHRINK);
    column.pack_start(card, Gtk::PACK_SHRINK);
  }
  Gtk::Widget& actions = buildActions();
  actions.set_margin_top(40);
  column.pack_start(actions, Gtk::PACK_SHRINK);
  return column;
}

Gtk::Widget& ProfilePage::buildActions() {
  Gtk::Box& actions = managedBox(Gtk::ORIENTATION_VERTICAL, 10);
  actions.set_name("profile-actions");
  actions.set_margin_top(16);
  actions.set_halign(Gtk::ALIGN_CENTER);
  switch (controller_->actions()) {
    case ProfilePageController::Actions::signIn: {
      AccountButton& signIn = managedButton("profile-sign-in", "Sign in", "system-users-symbolic", "qv-filled");
      signIn.signal_clicked().connect([this] { controller_->signIn(); });
      actions.pack_start(signIn, Gtk::PACK_SHRINK);
      break;
    }
    case ProfilePageController::Actions::registerOrSignIn: {
      Gtk::Box& row = managedBox(Gtk::ORIENTATION_HORIZONTAL, 10);
      AccountButton& reg = managedButton("profile-register", "Register", "contact-new-symbolic", "qv-outlined");
      reg.signal_clicked().connect([this] { controller_->registerAccount(); });
      AccountButton& login = managedButton("profile-login", "Login", "system-users-symbolic", "qv-filled");
      login.signal_clicked().connect([this] { controller_->signIn(); });
      row.pack_start(reg, Gtk::PACK_SHRINK);
      row.pack_start(login, Gtk::PACK_SHRINK);
      actions.pack_start(row, Gtk::PACK_SHRINK);
      break;
    }
    case ProfilePageController::Actions::signedIn: {
      Gtk::Box& row = managedBox(Gtk::ORIENTATION_HORIZONTAL, 10);
      AccountButton& edit = managedButton("profile-edit", "Edit Profile", "document-edit-symbolic", "qv-filled");
      edit.signal_clicked().connect([this] { controller_->editProfile(); });
      AccountButton& logout = managedButton("profile-logout", "Logout", "system-log-out-symbolic", "qv-outlined");
      logout.get_style_context()->add_class("qv-error-text");
      logout.signal_clicked().connect([this] { controller_->logout(); });
      AccountButton& access = managedButton("profile-data-access", "Data access", "changes-prevent-symbolic",
                                            "qv-outlined");
      access.signal_clicked().connect([this] { controller_->openDataAccess(); });
      row.pack_start(edit, Gtk::PACK_SHRINK);
      row.pack_start(logout, Gtk::PACK_SHRINK);
      actions.pack_start(row, Gtk::PACK_SHRINK);
      actions.pack_start(access, Gtk::PACK_SHRINK);
      signed_in_buttons_ = {&edit, &logout, &access};
      break;
    }
  }
  return actions;
}

void ProfilePage::refreshActions() {
  for (Gtk::Button* button : signed_in_buttons_) button->set_sensitive(!controller_->signingOut());
}

Task<std::optional<bool>> ProfilePage::confirmSignOut() {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  dialog_ = std::make_unique<Gtk::Dialog>("Log out?", true);
  dialog_->set_name("profile-logout-dialog");
  if (window != nullptr) dialog_->set_transient_for(*window);
  dialog_->get_style_context()->add_class("qv-dialog");
  // A dialog is a window of its own: it takes the theme of the frame it is over.
  for (Gtk::Widget* widget = this; widget != nullptr; widget = widget->get_parent()) {
    if (auto* frame = dynamic_cast<AppFrame*>(widget)) {
      dialog_->get_style_context()->add_class(frame->activeTheme().cssClass);
      break;
    }
  }
  Gtk::Label& title = managedText("Log out?", "qv-dialog-title");
  Gtk::Label& text = managedText("You can sign back in at any time.", "qv-body");
  Gtk::Box* area = dialog_->get_content_area();
  area->set_spacing(10);
  area->set_margin_start(20);
  area->set_margin_end(20);
  area->set_margin_top(16);
  area->pack_start(title, Gtk::PACK_SHRINK);
  area->pack_start(text, Gtk::PACK_SHRINK);
  dialog_->add_button("Cancel", Gtk::RESPONSE_CANCEL)->set_name("profile-logout-cancel");
  Gtk::Button* confirm = dialog_->add_button("Log Out", Gtk::RESPONSE_OK);
  confirm->set_name("profile-logout-confirm");
  confirm->get_style_context()->add_class("qv-error-text");
  Completer<std::optional<bool>> answer;
  answer_ = answer;
  dialog_->signal_response().connect([this](int response) {
    std::optional<bool> result;
    if (response == Gtk::RESPONSE_OK) result = true;
    if (response == Gtk::RESPONSE_CANCEL) result = false;
    if (answer_ && !answer_->isCompleted()) answer_->complete(result);
    answer_.reset();
    if (dialog_) dialog_->hide();
  });
  dialog_->show_all();
  Task<std::optional<bool>> waiting = answer.future();
  const std::optional<bool> result = co_await std::move(waiting);
  co_return result;
}

ProfilePageController::Hooks withSignOutDialog(ProfilePageController::Hooks hooks, std::shared_ptr<ProfilePage*> page) {
  hooks.confirmSignOut = [page]() -> Task<std::optional<bool>> {
    if (*page == nullptr) co_return std::nullopt;
    Task<std::optional<bool>> asked = (*page)->confirmSignOut();
    const std::optional<bool> answer = co_await std::move(asked);
    co_return answer;
  };
  return hooks;
}

}  // namespace qv
