#include "quillvane/screens/startup/linux_credential_content.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

constexpr char kPage[] = "https://docs.example/linux-credentials";

struct ContentCase {
  StartupFailure failure;
  std::optional<std::string> desktop;
  bool retry;
  std::string title;
  std::string body;
  std::optional<std::string> anchor;
  std::optional<std::string> command;
};

TEST(LinuxCredentialContentTest, EachCredentialFailureHasItsContent) {
  const std::string setupBody =
      "Your desktop keyring has no default wallet, or it stayed locked. Set one up in your wallet or keyring "
      "manager, then ";
  const std::string gnomeBody =
      "Quillvane keeps its keys in your desktop keyring, but no keyring service, such as GNOME Keyring, is running.";
  const std::string kdeBody =
      "Quillvane keeps its keys in your desktop keyring, but KDE Wallet is not running or its Secret Service is "
      "turned off.";
  const std::string snapBody =
      "Your desktop has no secrets portal, so the Quillvane Snap needs permission to use your desktop keyring. Run "
      "this command in a terminal, then ";
  const std::string snapCommand = "sudo snap connect quillvane:password-manager-service";
  std::vector<ContentCase> cases = {
      {StartupFailure::credentialStorage, std::nullopt, true, "Credential storage unavailable",
       "Quillvane could not use your desktop keyring.", std::nullopt, std::nullopt},
      {StartupFailure::credentialStorageSetup, std::nullopt, true, "Keyring not set up",
       setupBody + "choose Try again.", "no-default-keyring", std::nullopt},
      {StartupFailure::credentialStorageSetup, std::nullopt, false, "Keyring not set up",
       setupBody + "reopen Quillvane.", "no-default-keyring", std::nullopt},
      {StartupFailure::credentialStorageCancelled, std::nullopt, true, "Keyring unlock cancelled",
       "Quillvane needs your desktop keyring unlocked to open your profile. Choose Try again and enter your keyring "
       "or wallet password.",
       "unlock-prompt-cancelled-or-timed-out", std::nullopt},
      {StartupFailure::credentialStorageCancelled, std::nullopt, false, "Keyring unlock cancelled",
       "Quillvane needs your desktop keyring unlocked to open your profile. Reopen Quillvane and enter your keyring "
       "or wallet password.",
       "unlock-prompt-cancelled-or-timed-out", std::nullopt},
      {StartupFailure::credentialStorageTimeout, std::nullopt, true, "Keyring did not respond",
       "Credential storage did not respond within 30 seconds, for example because an unlock prompt was not "
       "completed. Choose Try again and complete any prompt that appears.",
       "unlock-prompt-cancelled-or-timed-out", std::nullopt},
      {StartupFailure::credentialStorageTimeout, std::nullopt, false, "Keyring did not respond",
       "Credential storage did not respond within 30 seconds, for example because an unlock prompt was not "
       "completed. Reopen Quillvane and complete any prompt that appears.",
       "unlock-prompt-cancelled-or-timed-out", std::nullopt},
      {StartupFailure::credentialStorageUnavailable, "ubuntu:GNOME", true, "No desktop keyring running", gnomeBody,
       "gnome-and-other-desktops-install-gnome-keyring", std::nullopt},
      {StartupFailure::credentialStorageUnavailable, std::nullopt, true, "No desktop keyring running", gnomeBody,
       "gnome-and-other-desktops-install-gnome-keyring", std::nullopt},
      {StartupFailure::credentialStorageUnavailable, "kde", false, "No desktop keyring running", kdeBody,
       "kde-plasma-enable-kde-wallet", std::nullopt},
      {StartupFailure::credentialStorageUnavailable, "X-Custom:KDE", true, "No desktop keyring running", kdeBody,
       "kde-plasma-enable-kde-wallet", std::nullopt},
      {StartupFailure::snapPasswordManagerDisconnected, std::nullopt, true, "Allow keyring access",
       snapBody + "choose Try again.", "snap-allow-keyring-access", snapCommand},
      {StartupFailure::snapPasswordManagerDisconnected, std::nullopt, false, "Allow keyring access",
       snapBody + "reopen Quillvane.", "snap-allow-keyring-access", snapCommand},
  };
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(std::string(toString(c.failure)) + (c.retry ? " with retry" : " without retry"));
    auto content = linuxCredentialContent(c.failure, c.desktop, c.retry, kPage);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->title, c.title);
    EXPECT_EQ(content->body, c.body);
    EXPECT_EQ(content->helpAnchor, c.anchor);
    EXPECT_EQ(content->command, c.command);
    std::string expectedUri = kPage;
    if (c.anchor) expectedUri.append("#").append(*c.anchor);
    EXPECT_EQ(content->helpUri(), expectedUri);
  }
}

TEST(LinuxCredentialContentTest, OtherFailuresHaveNone) {
  for (StartupFailure failure : {StartupFailure::snapProfileAccess, StartupFailure::macosLoginKeychainInteractionRequired,
                                 StartupFailure::initialization, StartupFailure::abandoned}) {
    EXPECT_FALSE(linuxCredentialContent(failure, "KDE", true)) << toString(failure);
  }
}

TEST(LinuxCredentialContentTest, KdeIsAColonSeparatedPartIgnoringCase) {
  struct Case {
    std::optional<std::string> desktop;
    bool kde;
  };
  std::vector<Case> cases = {
      {"KDE", true},       {"kde", true},   {"KdE", true},          {"ubuntu:KDE", true}, {"KDE:", true},
      {"ubuntu:GNOME", false}, {std::nullopt, false}, {"", false}, {"KDE-Plasma", false}, {"XKDE", false},
      {"plasma kde", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isKdeDesktop(c.desktop), c.kde) << c.desktop.value_or("(unset)");
}

TEST(LinuxCredentialContentTest, ClosingNoteFollowsTheRetry) {
  EXPECT_EQ(linuxClosingNote(false),
            "Quillvane did not delete or reset your profile or keyring. Close and reopen Quillvane after fixing this. "
            "Open help for all options.");
  EXPECT_EQ(linuxClosingNote(true),
            "Your profile and saved data have not been changed. Open help for all options, including other ways to "
            "install Quillvane.");
}

TEST(OtherFailureContentTest, SnapProfileAccessShowsCommandsOnlyInsideTheSnap) {
  OtherFailureContent outside = otherFailureContent(StartupFailure::snapProfileAccess, false);
  EXPECT_EQ(outside.title, "Profile storage access unavailable");
  EXPECT_EQ(outside.body,
            "Quillvane could not access its local profile storage. The Snap interface or file permissions may prevent "
            "access. Do not delete your profile or migration files.");
  EXPECT_TRUE(outside.details.empty());

  OtherFailureContent inside = otherFailureContent(StartupFailure::snapProfileAccess, true);
  using Kind = FailureDetail::Kind;
  ASSERT_EQ(inside.details.size(), 4u);
  EXPECT_EQ(inside.details[0].kind, Kind::text);
  EXPECT_EQ(inside.details[0].text,
            "Close Quillvane and check its Snap storage connection. The dot-config-quillvane interface allows reading "
            "and writing Quillvane data in ~/.config/quillvane.");
  EXPECT_EQ(inside.details[1], (FailureDetail{Kind::command, "sudo snap connect quillvane:dot-config-quillvane"}));
  EXPECT_EQ(inside.details[2], (FailureDetail{Kind::command, "snap connections quillvane"}));
  EXPECT_EQ(inside.details[3].text,
            "Confirm the interface has a connected Slot, then reopen Quillvane. This does not reset your data. If it "
            "is already connected, check the file permissions; contact support if access still fails.");
}

TEST(OtherFailureContentTest, KeychainAndInitializationTexts) {
  OtherFailureContent keychain = otherFailureContent(StartupFailure::macosLoginKeychainInteractionRequired, false);
  EXPECT_EQ(keychain.title, "Login keychain access needed");
  EXPECT_EQ(keychain.body,
            "Quillvane could not access your macOS login keychain without user interaction to open your local "
            "profile.");
  ASSERT_EQ(keychain.details.size(), 1u);
  EXPECT_EQ(keychain.details[0].text,
            "Unlock your login keychain in Keychain Access and launch Quillvane from your logged-in desktop session. "
            "Your profile and saved credentials have not been reset. Do not delete or reset your existing keychain.");

  OtherFailureContent setup = otherFailureContent(StartupFailure::initialization, true);
  EXPECT_EQ(setup.title, "Quillvane could not start");
  EXPECT_EQ(setup.body, "Application setup failed. Close and reopen Quillvane. If this continues, contact support.");
  EXPECT_TRUE(setup.details.empty());
}

}  // namespace
}  // namespace qv
