// The diagnostic card as a person reads it, and its copy button.
#include <gtest/gtest.h>

#include <string>

#include "quillvane/widgets/personal_crypto_diagnostic_card.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane/widgets/testing/x11_clipboard.h"

namespace qv {
namespace {

using recovery::PersonalCryptoDiagnostic;
using Category = recovery::PersonalCryptoDiagnosticCategory;
using Action = recovery::PersonalCryptoDiagnosticAction;

class PersonalCryptoDiagnosticCardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  // The texts of the card's labels, top to bottom.
  static std::vector<std::string> shownLines(Gtk::Widget& widget) {
    std::vector<std::string> lines;
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_visible()) {
      lines.push_back(label->get_text());
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
      for (Gtk::Widget* child : container->get_children()) {
        for (auto& line : shownLines(*child)) lines.push_back(line);
      }
    }
    return lines;
  }

  testing::TestWindow window_;
};

TEST_F(PersonalCryptoDiagnosticCardTest, ShowsSummaryOnlyWhenAskedThenActionCodeAndButton) {
  const PersonalCryptoDiagnostic diagnostic(Category::keyMaterialUnavailable, Action::seekOperatorHelp,
                                            "desktop.http_sync.remote_guard", {{"status_code", 409LL}});
  const std::string code = diagnostic.supportCode();
  struct Case {
    bool showCategory;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {true,
       {"Required Personal key material is unavailable.",
        "Contact support with the diagnostic code. Do not reset or repair key state manually.", code,
        "Copy diagnostic"}},
      {false,
       {"Contact support with the diagnostic code. Do not reset or repair key state manually.", code,
        "Copy diagnostic"}},
  };
  for (const Case& c : cases) {
    PersonalCryptoDiagnosticCard card(diagnostic, c.showCategory);
    EXPECT_EQ(shownLines(card), c.lines) << "showCategory=" << c.showCategory;
    EXPECT_TRUE(card.supportCodeLabel().get_selectable());
    EXPECT_EQ(card.copyButton().get_accessible()->get_name(), "Copy diagnostic");
  }
}

TEST_F(PersonalCryptoDiagnosticCardTest, SentencesFollowTheValuesNotTheOriginOrFacts) {
  const PersonalCryptoDiagnostic plain(Category::retiredDekUpload, Action::resumeRecovery, "desktop.a");
  const PersonalCryptoDiagnostic detailed(Category::retiredDekUpload, Action::resumeRecovery, "desktop.b.c",
                                          {{"status_code", 500LL}});
  PersonalCryptoDiagnosticCard first(plain, true);
  PersonalCryptoDiagnosticCard second(detailed, true);
  EXPECT_EQ(first.summaryLabel()->get_text(), "Personal data still uses a retired encryption key.");
  EXPECT_EQ(first.summaryLabel()->get_text(), second.summaryLabel()->get_text());
  EXPECT_EQ(first.actionLabel().get_text(), "Resume the existing Personal recovery workflow.");
  EXPECT_EQ(first.actionLabel().get_text(), second.actionLabel().get_text());
  EXPECT_NE(first.supportCodeLabel().get_text(), second.supportCodeLabel().get_text());
}

TEST_F(PersonalCryptoDiagnosticCardTest, CopyButtonPutsExactlyTheShownCodeOnTheClipboard) {
  const PersonalCryptoDiagnostic diagnostic(Category::recoveryOperationConflict, Action::resumeRecovery,
                                            "desktop.http_sync.remote_guard", {{"status_code", 409LL}});
  PersonalCryptoDiagnosticCard card(diagnostic, false);
  window_.add(card);
  window_.showAndWait();
  auto clipboard = Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD);
  clipboard->set_text("something else");

  Gtk::Button& button = card.copyButton();
  testing::sendPointer(button, GDK_BUTTON_PRESS, 4, 4);
  testing::sendPointer(button, GDK_BUTTON_RELEASE, 4, 4);

  std::string copied;
  ASSERT_TRUE(testing::runUntil([&] {
    copied = clipboard->wait_for_text();
    return copied != "something else";
  }));
  EXPECT_EQ(copied, card.supportCodeLabel().get_text());
  EXPECT_EQ(copied, diagnostic.supportCode());
  EXPECT_EQ(testing::x11ClipboardText(), diagnostic.supportCode()) << "another X client reads the same code";
}

}  // namespace
}  // namespace qv
