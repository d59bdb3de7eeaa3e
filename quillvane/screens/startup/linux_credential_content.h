// What the start-up failure screen says about a failure: the Linux credential
// storage content (title, body, help anchor, terminal command) for the
// credential failures, and the other content for the rest. Wording follows
// whether a retry is offered.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillvane/startup/startup_failure.h"

namespace qv {

// The documentation page on Linux credential storage (a deployment setting).
inline constexpr char kLinuxCredentialHelpPage[] = "https://quillvane.invalid/docs/linux-credential-storage";

struct LinuxCredentialContent {
  std::string title;
  std::string body;
  std::optional<std::string> helpAnchor;
  std::optional<std::string> command;
  std::string helpPage = kLinuxCredentialHelpPage;

  // The help page, with "#" and the anchor when there is one.
  std::string helpUri() const { return helpAnchor ? helpPage + "#" + *helpAnchor : helpPage; }
  bool operator==(const LinuxCredentialContent&) const = default;
};

// KDE when XDG_CURRENT_DESKTOP, split at ":", has a part equal to "KDE"
// ignoring case.
bool isKdeDesktop(const std::optional<std::string>& xdgCurrentDesktop);

// None for failures that are not about Linux credential storage.
std::optional<LinuxCredentialContent> linuxCredentialContent(StartupFailure failure,
                                                            const std::optional<std::string>& xdgCurrentDesktop,
                                                            bool retryOffered,
                                                            std::string helpPage = kLinuxCredentialHelpPage);

// The note under the Linux content.
std::string linuxClosingNote(bool retryOffered);

// One line under the other content's body: a sentence, or a command to copy.
struct FailureDetail {
  enum class Kind { text, command };
  Kind kind = Kind::text;
  std::string text;
  bool operator==(const FailureDetail&) const = default;
};

struct OtherFailureContent {
  std::string title;
  std::string body;
  std::vector<FailureDetail> details;
  bool operator==(const OtherFailureContent&) const = default;
};

// For the failures without Linux content; anything unexpected reads as a
// failed initialization.
OtherFailureContent otherFailureContent(StartupFailure failure, bool isQuillvaneSnap);

}  // namespace qv
