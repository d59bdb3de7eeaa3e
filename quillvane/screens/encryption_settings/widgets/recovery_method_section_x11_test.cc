// The "Access methods" section and its verification dialog as a person meets
// them on a real X display: what each shows for an inventory, and which
// buttons a click reaches (xdotool).
#include "quillvane/screens/encryption_settings/widgets/recovery_method_section.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "quillvane/screens/encryption_settings/testing/x11_input.h"
#include "quillvane/screens/encryption_settings/widgets/access_method_dialogs.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"

namespace qv::encryption_settings {
namespace {

using access::PersonalAccessMethod;
using crypto::AccessMethodTargetState;
using Lines = std::vector<std::string>;

constexpr char kLocked[] = "Finish local recovery before adding, verifying, replacing, or revoking access methods.";

// A method of the current key with a wrap on each of `targets`.
PersonalAccessMethod methodOn(const std::string& wrapId, const std::string& wrapType,
                              std::vector<std::pair<std::string, AccessMethodTargetState>> targets,
                              std::optional<std::string> label = std::nullopt, bool current = true) {
  PersonalAccessMethod method;
  method.record.wrapId = wrapId;
  method.record.wrapType = wrapType;
  method.record.scope = "umk";
  method.record.keyId = "umk-1";
  method.record.metadata = nlohmann::ordered_json::object();
  if (label) method.record.metadata["label"] = *label;
  method.isCurrent = current;
  for (const auto& [target, state] : targets) {
    method.targetRecords[target] = method.record;
    method.targetStatuses[target] = {state, crypto::RecordTime::utcAt(Instant::fromMicros(0)), std::nullopt};
  }
  return method;
}

const PersonalAccessMethod kHereOnly = methodOn("3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b", "recovery",
                                                {{"local", AccessMethodTargetState::localOnly}}, "Desk drawer");
const PersonalAccessMethod kAccountAndFolder =
    methodOn("7e6d5c4b-3a29-4817-b6f5-e4d3c2b1a098", "recovery_password",
             {{"http", AccessMethodTargetState::unlockPortabilityVerified},
              {"filesystem", AccessMethodTargetState::failed}});

class AccessMethodSection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  AccessMethodSection() {
    frame_.add(holder_);
    window_.add(frame_);
    window_.move(0, 0);
    window_.showAndWait();
  }
  ~AccessMethodSection() override {
    for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
      if (dynamic_cast<VerifyAccessMethodDialog*>(top) != nullptr) top->hide();
    }
    testing::pumpEvents();
  }

  RecoveryMethodSection& show(access::PersonalAccessMethodInventory inventory, bool locked = false,
                              bool canAdd = true) {
    RecoveryMethodSection::Inputs inputs;
    inputs.inventory = std::move(inventory);
    inputs.onAdd = [this] { ran.push_back("add"); };
    inputs.onVerify = [this](const PersonalAccessMethod& m) { ran.push_back("verify " + m.record.wrapId); };
    inputs.onReplace = [this](const PersonalAccessMethod& m) { ran.push_back("replace " + m.record.wrapId); };
    inputs.onRevoke = [this](const PersonalAccessMethod& m) { ran.push_back("revoke " + m.record.wrapId); };
    inputs.managementLocked = locked;
    inputs.canAdd = canAdd;
    if (section_) holder_.remove(*section_);
    section_ = std::make_unique<RecoveryMethodSection>(std::move(inputs));
    holder_.pack_start(*section_, Gtk::PACK_SHRINK);
    section_->show();
    testing::waitForFrames(*section_, 2);
    return *section_;
  }

  // The verification dialog for `method`, open over the window.
  VerifyAccessMethodDialog& openVerification(const PersonalAccessMethod& method,
                                             std::optional<std::vector<std::string>> required = std::nullopt) {
    dialog_ = std::make_unique<VerifyAccessMethodDialog>(AccessVerificationPrompt{method, required});
    dialog_->set_transient_for(window_);
    dialog_->setOnResult([this](std::optional<AccessVerificationInput> input) {
      answered_ = true;
      answer_ = std::move(input);
    });
    dialog_->show();
    dialog_->present();
    EXPECT_TRUE(testing::runUntil([&] { return dialog_->get_mapped(); }));
    testing::waitForFrames(*dialog_, 2);
    return *dialog_;
  }

  std::vector<std::string> ran;
  MaterialTheme material_;
  AppFrame frame_{"Quillvane", material_.light(), material_.dark(), ThemeMode::light};
  Gtk::Box holder_{Gtk::ORIENTATION_VERTICAL, 0};
  testing::TestWindow window_;
  std::unique_ptr<RecoveryMethodSection> section_;
  std::unique_ptr<VerifyAccessMethodDialog> dialog_;
  bool answered_ = false;
  std::optional<AccessVerificationInput> answer_;
};

TEST_F(AccessMethodSection, EachCurrentMethodIsACardWhoseButtonsRunItsOperations) {
  access::PersonalAccessMethodInventory inventory;
  inventory.currentMethods = {kHereOnly, kAccountAndFolder};
  RecoveryMethodSection& section = show(inventory);
  ASSERT_EQ(section.cards().size(), 2u);
  AccessMethodCard& here = *section.cards()[0];
  EXPECT_EQ(here.title().get_text(), "Access Code \u00B7 Desk drawer");
  EXPECT_EQ(here.creationContext().get_text(), "Created on this device");
  EXPECT_EQ(here.targetLines(), (Lines{"This device: Available on this device"}));
  AccessMethodCard& remote = *section.cards()[1];
  EXPECT_EQ(remote.title().get_text(), "Access Password");
  EXPECT_EQ(remote.creationContext().get_text(), "Created on another device");
  EXPECT_EQ(remote.targetLines(), (Lines{"Account: Unlock verified", "Filesystem: Failed \u00B7 retry available"}));
  EXPECT_FALSE(section.lockedLabel());
  EXPECT_FALSE(section.emptyBox());
  EXPECT_FALSE(section.olderHeader());
  EXPECT_TRUE(section.targetErrors().empty());

  test::click(*here.verifyButton());
  test::click(*remote.replaceButton());
  test::click(*remote.revokeButton());
  test::click(*section.addButton());
  ASSERT_TRUE(testing::runUntil([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran, (Lines{"verify " + kHereOnly.record.wrapId, "replace " + kAccountAndFolder.record.wrapId,
                        "revoke " + kAccountAndFolder.record.wrapId, "add"}));
  EXPECT_EQ(section.helpButton().get_name(), "access-methods-help");
  EXPECT_EQ(section.helpButton().title(), "About access methods");
}

TEST_F(AccessMethodSection, DuringALocalRecoveryEveryButtonIsOffAndTheLockIsSaid) {
  access::PersonalAccessMethodInventory inventory;
  inventory.currentMethods = {kHereOnly};
  RecoveryMethodSection& section = show(inventory, true);
  ASSERT_TRUE(section.lockedLabel());
  EXPECT_EQ(section.lockedLabel()->get_text(), kLocked);
  AccessMethodCard& card = *section.cards()[0];
  for (Gtk::Button* button : {section.addButton(), card.verifyButton(), card.replaceButton(), card.revokeButton()}) {
    ASSERT_TRUE(button);
    EXPECT_FALSE(button->get_sensitive()) << button->get_name();
    test::click(*button);
  }
  testing::pumpEvents();
  EXPECT_TRUE(ran.empty());
}

TEST_F(AccessMethodSection, WithoutCurrentMethodsTheEmptyBoxAndTheCollapsedOlderRecordsShow) {
  access::PersonalAccessMethodInventory inventory;
  inventory.olderMethods = {methodOn("9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", "recovery",
                                     {{"http", AccessMethodTargetState::publishedReadBackVerified}}, "Old phone",
                                     false),
                            methodOn("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "recovery_password",
                                     {{"local", AccessMethodTargetState::localOnly}}, std::nullopt, false)};
  inventory.legacyRecords.resize(1);
  RecoveryMethodSection& section = show(inventory, false, false);
  ASSERT_TRUE(section.emptyBox());
  EXPECT_TRUE(section.emptyBox()->get_mapped());
  EXPECT_TRUE(section.cards().empty());
  EXPECT_FALSE(section.addButton()) << "nothing to add to before set-up";
  ASSERT_TRUE(section.olderHeader());
  EXPECT_EQ(section.olderTitle()->get_text(), "Older and legacy access records (3)");
  EXPECT_FALSE(section.olderExpanded());
  EXPECT_EQ(section.olderRows(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Access Code", "Old phone \u00B7 Created on another device \u00B7 Older Personal Access"},
                {"Access Password", "Created on this device \u00B7 Older Personal Access"},
                {"Legacy or unclassified records", "1 record cannot be managed by cryptographic identity."}}));
  test::click(*section.olderHeader());
  ASSERT_TRUE(testing::runUntil([&] { return section.olderExpanded(); }));

  inventory.legacyRecords.resize(2);
  inventory.olderMethods.clear();
  RecoveryMethodSection& again = show(inventory);
  EXPECT_EQ(again.olderRows().back().second, "2 records cannot be managed by cryptographic identity.");
}

TEST_F(AccessMethodSection, EachUnreadableTargetHasItsErrorLine) {
  access::PersonalAccessMethodInventory inventory;
  inventory.currentMethods = {kHereOnly};
  inventory.refreshErrors = {{"http", "Account access methods could not be refreshed."},
                             {"filesystem", "Filesystem access methods could not be refreshed."}};
  RecoveryMethodSection& section = show(inventory);
  EXPECT_EQ(section.targetErrors(), (Lines{"Filesystem: Filesystem access methods could not be refreshed.",
                                           "Account: Account access methods could not be refreshed."}));
}

TEST_F(AccessMethodSection, AMethodHeldOnlyHereVerifiesWithoutATargetMenu) {
  VerifyAccessMethodDialog& dialog = openVerification(kHereOnly);
  EXPECT_FALSE(dialog.targetMenu());
  EXPECT_FALSE(dialog.requiredSentence());
  EXPECT_EQ(dialog.description().get_text(), "Access Code \u201CDesk drawer\u201D");
  EXPECT_EQ(dialog.fieldLabel().get_text(), "Access Code");
  EXPECT_TRUE(dialog.credentialField().get_visibility());
  // The field has the keyboard from the start.
  ASSERT_TRUE(testing::runUntil([&] { return dialog.credentialField().has_focus(); }));
  ASSERT_TRUE(test::xdotool("type --delay 2 " + test::quoted("abcd-efgh")));
  ASSERT_TRUE(testing::runUntil([&] { return dialog.credentialField().get_text() == "abcd-efgh"; }));
  test::press("Return");
  ASSERT_TRUE(testing::runUntil([&] { return answered_; }));
  ASSERT_TRUE(answer_);
  EXPECT_EQ(answer_->credentialText.view(), "abcd-efgh");
  EXPECT_EQ(answer_->targetKey, "local");
}

TEST_F(AccessMethodSection, AMethodOnTheAccountAndTheFolderVerifiesThroughTheTargetChosen) {
  VerifyAccessMethodDialog& dialog = openVerification(kAccountAndFolder);
  ASSERT_TRUE(dialog.targetMenu());
  EXPECT_EQ(dialog.chosenTarget(), "http");
  EXPECT_EQ(dialog.fieldLabel().get_text(), "Access Password");
  EXPECT_FALSE(dialog.credentialField().get_visibility());
  std::vector<std::string> shown;
  for (const char* id : {"http", "filesystem"}) {
    dialog.targetMenu()->set_active_id(id);
    shown.push_back(dialog.targetMenu()->get_active_text());
  }
  dialog.targetMenu()->set_active_id("http");
  EXPECT_EQ(shown, (Lines{"Account", "Filesystem"}));

  // The menu opens under the pointer; the keyboard picks the next entry.
  test::click(*dialog.targetMenu());
  ASSERT_TRUE(testing::runUntil([&] { return dialog.targetMenu()->property_popup_shown(); }));
  test::press("Down");
  test::press("Return");
  ASSERT_TRUE(testing::runUntil([&] { return dialog.chosenTarget() == "filesystem"; }));
  test::typeInto(dialog.credentialField(), " my pass phrase ");
  test::click(dialog.verifyButton());
  ASSERT_TRUE(testing::runUntil([&] { return answered_; }));
  ASSERT_TRUE(answer_);
  EXPECT_EQ(answer_->credentialText.view(), " my pass phrase ") << "given as typed";
  EXPECT_EQ(answer_->targetKey, "filesystem");
}

TEST_F(AccessMethodSection, AReplacementsVerificationNamesTheTargetsItWillCheck) {
  VerifyAccessMethodDialog& dialog = openVerification(kAccountAndFolder, std::vector<std::string>{"http", "filesystem"});
  EXPECT_FALSE(dialog.targetMenu());
  ASSERT_TRUE(dialog.requiredSentence());
  EXPECT_EQ(dialog.requiredSentence()->get_text(),
            "Verification will check the account and the filesystem before the old method can be revoked.");
  test::click(dialog.cancelButton());
  ASSERT_TRUE(testing::runUntil([&] { return answered_; }));
  EXPECT_FALSE(answer_);
}

}  // namespace
}  // namespace qv::encryption_settings
