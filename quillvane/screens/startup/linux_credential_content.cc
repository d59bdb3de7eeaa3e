#include "quillvane/screens/startup/linux_credential_content.h"

#include <string_view>

#include "base/text/unicode_case.h"

namespace qv {
namespace {

// R1 and R2: how the user gets to the next attempt.
std::string nextStepMidSentence(bool retryOffered) { return retryOffered ? "choose Try again" : "reopen Quillvane"; }
std::string nextStepOpeningSentence(bool retryOffered) { return retryOffered ? "Choose Try again" : "Reopen Quillvane"; }

}  // namespace

bool isKdeDesktop(const std::optional<std::string>& xdgCurrentDesktop) {
  if (!xdgCurrentDesktop) return false;
  std::string_view rest = *xdgCurrentDesktop;
  while (true) {
    std::size_t colon = rest.find(':');
    if (toUpperUnicode(rest.substr(0, colon)) == "KDE") return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<LinuxCredentialContent> linuxCredentialContent(StartupFailure failure,
                                                            const std::optional<std::string>& xdgCurrentDesktop,
                                                            bool retryOffered, std::string helpPage) {
  auto content = [&](std::string title, std::string body, std::optional<std::string> anchor,
                     std::optional<std::string> command = std::nullopt) {
    return LinuxCredentialContent{std::move(title), std::move(body), std::move(anchor), std::move(command),
                                  std::move(helpPage)};
  };
  switch (failure) {
    case StartupFailure::credentialStorage:
      return content("Credential storage unavailable", "Quillvane could not use your desktop keyring.", std::nullopt);
    case StartupFailure::credentialStorageSetup:
      return content("Keyring not set up",
                     "Your desktop keyring has no default wallet, or it stayed locked. Set one up in your wallet or "
                     "keyring manager, then " +
                         nextStepMidSentence(retryOffered) + ".",
                     "no-default-keyring");
    case StartupFailure::credentialStorageCancelled:
      return content("Keyring unlock cancelled",
                     "Quillvane needs your desktop keyring unlocked to open your profile. " +
                         nextStepOpeningSentence(retryOffered) + " and enter your keyring or wallet password.",
                     "unlock-prompt-cancelled-or-timed-out");
    case StartupFailure::credentialStorageTimeout:
      return content("Keyring did not respond",
                     "Credential storage did not respond within 30 seconds, for example because an unlock prompt was "
                     "not completed. " +
                         nextStepOpeningSentence(retryOffered) + " and complete any prompt that appears.",
                     "unlock-prompt-cancelled-or-timed-out");
    case StartupFailure::credentialStorageUnavailable:
      if (isKdeDesktop(xdgCurrentDesktop)) {
        return content("No desktop keyring running",
                       "Quillvane keeps its keys in your desktop keyring, but KDE Wallet is not running or its "
                       "Secret Service is turned off.",
                       "kde-plasma-enable-kde-wallet");
      }
      return content("No desktop keyring running",
                     "Quillvane keeps its keys in your desktop keyring, but no keyring service, such as GNOME "
                     "Keyring, is running.",
                     "gnome-and-other-desktops-install-gnome-keyring");
    case StartupFailure::snapPasswordManagerDisconnected:
      return content("Allow keyring access",
                     "Your desktop has no secrets portal, so the Quillvane Snap needs permission to use your desktop "
                     "keyring. Run this command in a terminal, then " +
                         nextStepMidSentence(retryOffered) + ".",
                     "snap-allow-keyring-access", "sudo snap connect quillvane:password-manager-service");
    case StartupFailure::snapProfileAccess:
    case StartupFailure::macosLoginKeychainInteractionRequired:
    case StartupFailure::initialization:
    case StartupFailure::dataRootInUse:
    case StartupFailure::abandoned:
      break;
  }
  return std::nullopt;
}

std::string linuxClosingNote(bool retryOffered) {
  if (retryOffered) {
    return "Your profile and saved data have not been changed. Open help for all options, including other ways to "
           "install Quillvane.";
  }
  return "Quillvane did not delete or reset your profile or keyring. Close and reopen Quillvane after fixing this. "
         "Open help for all options.";
}

OtherFailureContent otherFailureContent(StartupFailure failure, bool isQuillvaneSnap) {
  using Kind = FailureDetail::Kind;
  switch (failure) {
    case StartupFailure::snapProfileAccess: {
      OtherFailureContent content{
          "Profile storage access unavailable",
          "Quillvane could not access its local profile storage. The Snap interface or file permissions may prevent "
          "access. Do not delete your profile or migration files.",
          {}};
      if (isQuillvaneSnap) {
        content.details = {
            {Kind::text,
             "Close Quillvane and check its Snap storage connection. The dot-config-quillvane interface allows "
             "reading and writing Quillvane data in ~/.config/quillvane."},
            {Kind::command, "sudo snap connect quillvane:dot-config-quillvane"},
            {Kind::command, "snap connections quillvane"},
            {Kind::text,
             "Confirm the interface has a connected Slot, then reopen Quillvane. This does not reset your data. If it "
             "is already connected, check the file permissions; contact support if access still fails."},
        };
      }
      return content;
    }
    case StartupFailure::macosLoginKeychainInteractionRequired:
      return OtherFailureContent{
          "Login keychain access needed",
          "Quillvane could not access your macOS login keychain without user interaction to open your local profile.",
          {{Kind::text,
            "Unlock your login keychain in Keychain Access and launch Quillvane from your logged-in desktop session. "
            "Your profile and saved credentials have not been reset. Do not delete or reset your existing keychain."}}};
    case StartupFailure::dataRootInUse:
      return OtherFailureContent{
          "Quillvane is already running",
          "Quillvane is already running for this data folder. Use the window that is already open, or close it "
          "and then open Quillvane again.",
          {{Kind::text, "Nothing was changed in your data folder."}}};
    default:
      break;
  }
  return OtherFailureContent{
      "Quillvane could not start",
      "Application setup failed. Close and reopen Quillvane. If this continues, contact support.",
      {}};
}

}  // namespace qv
