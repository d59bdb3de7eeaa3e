// Screenshots of the "Access methods" section and its dialogs in both
// themes, with the texts a person reads checked in the widget tree first.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillvane/screens/encryption_settings/encryption_settings_access_method_lifecycle_actions.h"
#include "quillvane/screens/encryption_settings/widgets/access_method_dialogs.h"
#include "quillvane/screens/encryption_settings/widgets/access_widgets.h"
#include "quillvane/screens/encryption_settings/widgets/recovery_method_section.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane/widgets/testing/themed_screenshot.h"

namespace qv::encryption_settings {
namespace {

using access::PersonalAccessMethod;
using crypto::AccessMethodTargetState;

void collectShownTexts(Gtk::Widget& widget, std::vector<std::string>& texts) {
  if (!widget.get_visible()) return;
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) texts.push_back(label->get_text());
  if (auto* entry = dynamic_cast<Gtk::Entry*>(&widget)) texts.push_back(entry->get_placeholder_text());
  if (auto* button = dynamic_cast<Gtk::Button*>(&widget); button && !button->get_label().empty()) {
    texts.push_back(button->get_label());
  }
  if (auto* combo = dynamic_cast<Gtk::ComboBoxText*>(&widget)) texts.push_back(combo->get_active_text());
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) collectShownTexts(*child, texts);
  }
}

bool showsText(Gtk::Widget& widget, const std::string& text) {
  std::vector<std::string> texts;
  collectShownTexts(widget, texts);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

PersonalAccessMethod screenshotMethod(const std::string& wrapId, const std::string& wrapType,
                                      std::vector<std::pair<std::string, AccessMethodTargetState>> targets,
                                      std::optional<std::string> label, bool current = true) {
  PersonalAccessMethod method;
  method.record.wrapId = wrapId;
  method.record.wrapType = wrapType;
  method.record.scope = "umk";
  method.record.metadata = nlohmann::ordered_json::object();
  if (label) method.record.metadata["label"] = *label;
  method.record.createdAt = crypto::RecordTime::utcAt(Instant::fromMicros(1772623800LL * 1000000));
  method.isCurrent = current;
  for (const auto& [target, state] : targets) {
    method.targetRecords[target] = method.record;
    method.targetStatuses[target] = {state, *method.record.createdAt, std::nullopt};
  }
  return method;
}

const PersonalAccessMethod kCode =
    screenshotMethod("3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b", "recovery",
                     {{"local", AccessMethodTargetState::unlockPortabilityVerified},
                      {"http", AccessMethodTargetState::unlockPortabilityVerified},
                      {"filesystem", AccessMethodTargetState::publishedReadBackVerified}},
                     "Password manager");
const PersonalAccessMethod kPassword =
    screenshotMethod("7e6d5c4b-3a29-4817-b6f5-e4d3c2b1a098", "recovery_password",
                     {{"http", AccessMethodTargetState::publishedReadBackVerified}}, std::nullopt);
const PersonalAccessMethod kOlder =
    screenshotMethod("9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", "recovery",
                     {{"http", AccessMethodTargetState::publishedReadBackVerified}}, "Old phone", false);

class AccessMethodScreenshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::initGtkForTests();
    MaterialTheme material;
    installAccessCss(material.light());
    installAccessCss(material.dark());
  }

  static RecoveryMethodSection::Inputs sectionOf(access::PersonalAccessMethodInventory inventory, bool locked = false) {
    RecoveryMethodSection::Inputs inputs;
    inputs.inventory = std::move(inventory);
    inputs.managementLocked = locked;
    return inputs;
  }

  void captureSection(const std::string& name, const std::function<std::unique_ptr<Gtk::Widget>()>& make,
                      const std::vector<std::string>& texts) {
    for (auto [mode, suffix] : {std::pair{ThemeMode::light, "light"}, std::pair{ThemeMode::dark, "dark"}}) {
      std::unique_ptr<Gtk::Widget> widget = make();
      widget->show();
      for (const std::string& text : texts) EXPECT_TRUE(showsText(*widget, text)) << name << ": " << text;
      testing::captureThemed(*widget, "access-methods-" + name + "-" + suffix, mode);
    }
  }

  // The dialog as the window manager shows it over a page of the theme.
  void captureDialog(const std::string& name, const std::function<std::unique_ptr<Gtk::Dialog>()>& make,
                     const std::function<void(Gtk::Dialog&)>& prepare, const std::vector<std::string>& texts) {
    for (auto [mode, suffix] : {std::pair{ThemeMode::light, "light"}, std::pair{ThemeMode::dark, "dark"}}) {
      MaterialTheme material;
      AppFrame frame("Quillvane", material.light(), material.dark(), mode);
      Gtk::Box page;
      frame.add(page);
      testing::TestWindow window;
      window.add(frame);
      window.showAndWait();
      std::unique_ptr<Gtk::Dialog> dialog = make();
      dialog->set_transient_for(window);
      themeDialogLike(*dialog, &page);
      dialog->show();
      ASSERT_TRUE(testing::runUntil([&] { return dialog->get_mapped(); }));
      if (prepare) prepare(*dialog);
      testing::waitForFrames(*dialog, 4);
      for (const std::string& text : texts) EXPECT_TRUE(showsText(*dialog, text)) << name << ": " << text;
      auto surface = testing::renderWidget(*dialog);
      const std::string file =
          (testing::screenshotDirectory() / ("access-methods-" + name + "-" + suffix + ".png")).string();
      surface->write_to_png(file);
      EXPECT_TRUE(std::filesystem::exists(file)) << file;
      dialog->hide();
      testing::pumpEvents();
    }
  }
};

TEST_F(AccessMethodScreenshots, Sections) {
  captureSection("list",
                 [] {
                   access::PersonalAccessMethodInventory inventory;
                   inventory.currentMethods = {kCode, kPassword};
                   inventory.olderMethods = {kOlder};
                   return std::make_unique<RecoveryMethodSection>(sectionOf(inventory));
                 },
                 {"Access methods", "Access methods unlock the same Personal Access.", "Learn more",
                  "Access Code \u00B7 Password manager", "Created on this device", "This device: Unlock verified",
                  "Account: Unlock verified", "Filesystem: Saved \u00B7 verification needed", "Access Password",
                  "Created on another device", "Account: Saved \u00B7 verification needed", "Verify", "Replace",
                  "Revoke", "Older and legacy access records (1)", "Read-only context; these are not current methods."});
  captureSection("empty",
                 [] {
                   access::PersonalAccessMethodInventory inventory;
                   inventory.olderMethods = {kOlder};
                   inventory.legacyRecords.resize(2);
                   inventory.refreshErrors = {{"http", "Account access methods could not be refreshed."}};
                   return std::make_unique<RecoveryMethodSection>(sectionOf(inventory));
                 },
                 {"No current access methods are recorded on configured targets. This device still holds current "
                  "Personal Access.",
                  "Account: Account access methods could not be refreshed.", "Older and legacy access records (3)"});
  captureSection("locked",
                 [] {
                   access::PersonalAccessMethodInventory inventory;
                   inventory.currentMethods = {kCode};
                   return std::make_unique<RecoveryMethodSection>(sectionOf(inventory, true));
                 },
                 {"Finish local recovery before adding, verifying, replacing, or revoking access methods."});
}

// After a revocation the folder refused: the method stays, the page says so.
class PartialRevocationPage : public Gtk::Overlay {
 public:
  PartialRevocationPage() {
    access::PersonalAccessMethodInventory inventory;
    inventory.currentMethods = {screenshotMethod("3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b", "recovery",
                                                 {{"local", AccessMethodTargetState::localOnly},
                                                  {"filesystem", AccessMethodTargetState::failed}},
                                                 "Desk drawer"),
                                kPassword};
    RecoveryMethodSection::Inputs inputs;
    inputs.inventory = inventory;
    section_ = std::make_unique<RecoveryMethodSection>(std::move(inputs));
    column_.pack_start(*section_, Gtk::PACK_SHRINK);
    column_.set_size_request(-1, 560);
    add(column_);
    add_overlay(host_);
    host_.serve(column_);
    host_.queue().show({"Access method removal was partial. http: removed, filesystem: failed, local: "
                        "retained_for_retry. Failed targets remain visible and retryable.",
                        AppSnackBarSeverity::error, std::nullopt});
    show_all();
  }

 private:
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<RecoveryMethodSection> section_;
  SnackBarHost host_;
};

TEST_F(AccessMethodScreenshots, PartialRevocation) {
  captureSection("partial", [] { return std::make_unique<PartialRevocationPage>(); },
                 {"Filesystem: Failed \u00B7 retry available", "This device: Available on this device",
                  "Access method removal was partial. http: removed, filesystem: failed, local: retained_for_retry. "
                  "Failed targets remain visible and retryable."});
}

TEST_F(AccessMethodScreenshots, Dialogs) {
  captureDialog("add", [] { return std::make_unique<AddAccessMethodDialog>(); }, {},
                {"Add access method",
                 "This wraps the current Personal Access. It does not generate new Personal Access or change record "
                 "encryption.",
                 "Access Code", "Access Password", "Optional label", "For example: password manager", "Cancel",
                 "Add method"});
  captureDialog("add-password", [] { return std::make_unique<AddAccessMethodDialog>(); },
                [](Gtk::Dialog& shown) {
                  auto& add = dynamic_cast<AddAccessMethodDialog&>(shown);
                  add.passwordChoice().set_active(true);
                  add.passwordField().set_text("correct horse battery staple");
                  add.confirmationField().set_text("correct horse battery stapel");
                  add.addButton().clicked();
                },
                {"New Access Password", "Confirm Access Password", "Access Password confirmation does not match.",
                 "Strong"});
  captureDialog("verify",
                [] { return std::make_unique<VerifyAccessMethodDialog>(AccessVerificationPrompt{kCode, std::nullopt}); },
                {},
                {"Verify exact access method", "Access Code \u201CPassword manager\u201D, created 2026-03-04",
                 "Verify through", "This device", "Access Code", "Cancel", "Verify exact method"});
  captureDialog("replace", [] { return std::make_unique<AccessMethodConfirmDialog>(replacementConfirmation(kCode)); },
                {},
                {"Replace access method?",
                 "Access Code \u201CPassword manager\u201D, created 2026-03-04\n\nQuillvane will create and save a "
                 "new method, verify its exact unlock, and only then revoke this selected old method. If any earlier "
                 "step fails, the old method remains available.",
                 "Cancel", "Create replacement"});
  captureDialog("revoke",
                [] { return std::make_unique<AccessMethodConfirmDialog>(revocationConfirmation(kPassword)); }, {},
                {"Revoke access method?",
                 "Access Password, created 2026-03-04\n\nThis removes only this cryptographic method. It does not "
                 "end account sessions or erase copied key material.",
                 "Cancel", "Revoke this method"});
}

}  // namespace
}  // namespace qv::encryption_settings
