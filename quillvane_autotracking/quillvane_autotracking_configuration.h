// The immutable record the runtime factory builds for one engine facade:
// where the profile's autotracking files are, how to build the capture
// policy, whether the user switched capture on, the review's curation rules,
// the tuning the runtime was created with and where diagnostics go.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/time/instant.h"
#include "quillvane_autotracking/activity_curation.h"
#include "quillvane_autotracking/quillvane_autotracking_tuning.h"
#include "tracking_contracts/capture_policy_snapshot.h"

namespace qv::autotracking {

enum class QuillvaneAutotrackingDiagnosticLevel { trace, debug, info };

// A diagnostic field's value: a text, an integer, a real or a flag.
using QuillvaneAutotrackingDiagnosticValue = std::variant<std::string, std::int64_t, double, bool>;
// Fields in insertion order.
using QuillvaneAutotrackingDiagnosticFields =
    std::vector<std::pair<std::string, QuillvaneAutotrackingDiagnosticValue>>;

struct QuillvaneAutotrackingDiagnosticEvent {
  QuillvaneAutotrackingDiagnosticLevel level = QuillvaneAutotrackingDiagnosticLevel::info;
  std::string name;  // "runtime.started", ...
  QuillvaneAutotrackingDiagnosticFields fields;

  // The value's text form: a flag is "true" or "false".
  static std::string textOf(const QuillvaneAutotrackingDiagnosticValue& value);
  // The field's value, or nothing.
  const QuillvaneAutotrackingDiagnosticValue* field(std::string_view key) const;
};

struct QuillvaneAutotrackingAppOnlyConfiguration {
  std::filesystem::path storageDirectory;
  std::filesystem::path policySnapshotFile;
  std::function<tracking::CaptureAgentPolicySnapshot(Instant generatedAt, Instant expiresAt)> buildPolicySnapshot;
  std::function<bool()> isExplicitlyEnabled;
  std::function<std::vector<QuillvaneAutotrackingActivityCurationRule>()> activityCurationRules;
  std::filesystem::path projectionFile;
  std::filesystem::path correctionsFile;
  std::filesystem::path rawJournalFile;
  std::filesystem::path screenshotIndexFile;
  std::filesystem::path screenshotDirectory;
  QuillvaneAutotrackingTuning tuning;
  std::function<void(const QuillvaneAutotrackingDiagnosticEvent&)> diagnosticSink;
  // The facade clock (UTC); the system clock when empty.
  std::function<Instant()> clock;
  // Called before each representative frame lookup; its result is unused.
  std::function<void()> screenshotAccess;
  // The Public Suffix List; empty: the asset shipped beside the program.
  std::filesystem::path publicSuffixListFile;
  // Where pattern contributions make their scratch directory; empty: the
  // system's temporary directory.
  std::filesystem::path temporaryDirectory;
};

}  // namespace qv::autotracking
