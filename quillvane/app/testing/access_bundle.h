// The real bundle on a loopback backend that serves a first Personal Access
// set-up (portal keys, set-up staging, enrollment, DEK activation, sync): a
// person signs in through the profile screen with the pointer and the
// keyboard, and opens "Privacy and Sync" from the settings sheet. What the
// bundle leaves in the session's keyring goes with the fixture.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/keyring_entries.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"

namespace qv::test {

constexpr unsigned kCheckBox = 7;

class AccessBundle : public ::testing::Test {
 protected:
  static constexpr char kEmail[] = "access@example.test";
  static constexpr char kPassword[] = "pw Access 7";

  AccessBundle() : principal_("acct-" + home_.path().filename().string()), backend_(principal_) {
    makeSocketsFolder(home_.path());
    backend_.setExtraAccessClaims({{"sub", principal_}});
    backend_.addAccount(kEmail, kPassword, {{"id", principal_}, {"first_name", "Ada"}, {"last_name", "Lind"}});
    backend_.enablePortalKeys(principal_);
    backend_.enableSetupStaging();
    backend_.enableDekActivationLineage();
    backend_.enableSourceAuthorityEnrollment(principal_, "virgin_bootstrap");
    backend_.enableSyncService();
  }
  ~AccessBundle() override {
    bundle_.reset();
    clearKeyringEntriesOf(dataRoot());
  }
  void SetUp() override {
    program_ = copyBundleConfigured(home_.path(), [&](nlohmann::json& config) { pointAtBackend(config, backend_); });
  }

  // Where the bundle keeps its data under the test's home.
  fs::path dataRoot() const { return home_.path() / "home" / ".config" / "quillvane"; }

  // The profile's Personal Access set-up state as the keyring holds it.
  std::optional<std::string> setupState() const {
    return keyringEntryEndingWith(dataRoot(), "/epoch_personal_access_setup_state_v1");
  }

  // The running bundle's snapshot; an empty object while it answers none
  // (a session in transition answers without its parts).
  nlohmann::json snapshot() const {
    nlohmann::json state = nlohmann::json::parse(inspect(home_.path() / "sockets" / socket_), nullptr, false);
    return state.is_object() ? state : nlohmann::json::object();
  }
  bool signedIn() const {
    const nlohmann::json state = snapshot();
    return state.contains("session") && state["session"].is_object() &&
           state["session"].value("authenticated", false);
  }
  // The end of the running profile's log, for the message of a failed step.
  std::string logTail() const {
    const nlohmann::json state = snapshot();
    if (!state.contains("paths")) return "(no log)";
    const fs::path log = fs::path(state["paths"]["database"].get<std::string>()).parent_path() / "quillvane.log";
    const std::string text = contentOf(log);
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
  }
  // The backend's requests after the sign-in, one a line.
  std::string requestsSeen() const {
    std::string text;
    for (const FakeHttpRequest& request : backend_.requests()) text += request.method + " " + request.path + "\n";
    return text;
  }
  static bool labelShows(Accessibility& a11y, const std::string& text) {
    return a11y.find(kLabel, [&](const std::string& name) { return name == text; }).has_value();
  }

  void start(const std::string& socket) {
    socket_ = socket;
    a11y_.reset();
    bundle_ = std::make_unique<Bundle>(bundleEnvironment(home_.path(), socket), program_);
    ASSERT_TRUE(bundle_->waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle_->output();
    ASSERT_TRUE(waitForReadySnapshot(home_.path() / "sockets" / socket)) << bundle_->output();
    a11y_ = std::make_unique<Accessibility>();
    ASSERT_TRUE(a11y_->attach(bundle_->pid())) << "the bundle never joined the accessibility bus";
    ASSERT_NO_FATAL_FAILURE(leaveFirstStartOffersForLater(*a11y_));
    window_ = x11_.waitForWindow(bundle_->pid());
    ASSERT_NE(window_, static_cast<Window>(None));
  }

  // From the signed-out tracker through the profile screen's sign-in to the
  // account's own tracker, whose first start offers are left for later.
  void signIn() {
    Accessibility& a11y = *a11y_;
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Settings"));
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Profile"));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Signed out")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Sign in"));
    ASSERT_NO_FATAL_FAILURE(typeInto(a11y, kText, "Email", kEmail));
    ASSERT_NO_FATAL_FAILURE(typeInto(a11y, kPasswordText, "Password", kPassword));
    std::optional<Node> password = a11y.waitFor(kPasswordText, "Password");
    ASSERT_TRUE(password) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(pressOn(a11y, *password, "Return"));
    ASSERT_TRUE(step("the session is signed in", [&] { return signedIn(); }))
        << a11y.describe();
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Settings")) << "the account's tracker does not open in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(leaveFirstStartOffersForLater(a11y));
  }

  // Settings, then the sheet's "Privacy and Sync" entry, wheeled into view.
  void openPrivacyAndSync() {
    Accessibility& a11y = *a11y_;
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Settings"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Export to CSV")) << "the sheet is not open in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(clickInView(a11y, kPushButton, "Privacy and Sync", x11_.geometryOf(window_)));
    ASSERT_TRUE(step("the page titled \"Privacy and Sync\" opens", [&] {
      return labelShows(a11y, "Privacy and Sync") && labelShows(a11y, "Shared Folder Sync");
    })) << a11y.describe();
  }

  // The HTTP Sync switch as it shows now.
  std::optional<Node> httpSwitch() {
    return a11y_->find(kToggleButton, [](const std::string& name) { return name == "HTTP Sync"; });
  }

  TempDir home_;
  std::string principal_;
  FakeBackend backend_;
  fs::path program_;
  X11Client x11_;
  std::string socket_;
  std::unique_ptr<Bundle> bundle_;
  std::unique_ptr<Accessibility> a11y_;
  Window window_ = None;
};

}  // namespace qv::test
