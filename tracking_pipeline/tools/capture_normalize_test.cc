#include <gtest/gtest.h>

#include <string>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "base/process/run_process.h"
#include "base/time/iso8601.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"
#include "tracking_contracts/capture_policy_snapshot.h"

namespace qv::tracking {
namespace {

ProcessResult normalize(std::vector<std::string> arguments) {
  ProcessSpec spec{qv::testing::buildDirectory().string() + "/tools/capture_normalize"};
  for (std::string& argument : arguments) spec.argv.push_back(std::move(argument));
  return runTask(runProcess(std::move(spec)));
}

class CaptureNormalizeTool : public ::testing::Test {
 protected:
  CaptureNormalizeTool() {
    CaptureAgentPolicySnapshot snapshot;
    snapshot.snapshotVersion = "quillvane-desktop-v1";
    snapshot.appVersion = "unknown";
    snapshot.generatedAt = parseIso8601("2026-03-01T09:00:00Z");
    snapshot.expiresAt = parseIso8601("2026-03-01T09:15:00Z");
    snapshot.storageRoot = temp.path().string();
    snapshot.rawJournalPath = (temp.path() / "raw/events.sqlite").string();
    snapshot.privacyRules.push_back(PrivacyRule{PrivacyRuleTarget::windowTitle,
                                                PrivacyPattern::regularExpression("^Payroll"),
                                                {PrivacyRuleAction::redactTitle}});
    writeFileAtomically(policy, snapshot.toJson().dump());
  }

  test::TempDir temp;
  std::filesystem::path policy = temp.file("capture-policy.json");
  std::filesystem::path envelopes = temp.file("envelopes.jsonl");
};

TEST_F(CaptureNormalizeTool, PrintsOneRawEventPerEnvelope) {
  writeFileAtomically(
      envelopes,
      R"({"eventId":"x:1","observedAt":"2026-03-01T09:01:00Z","collectorKey":"linux.x11","collectorSequence":1,)"
      R"("bootSessionId":"b","eventType":"focusChanged","payload":{"appId":"soffice","appName":"LibreOffice",)"
      R"("windowTitle":"Payroll.xlsx - LibreOffice Calc","isIdle":false,"isLocked":false,"isFullscreen":false}})"
      "\n\n"
      R"({"eventId":"x:2","observedAt":"2026-03-01T09:02:00Z","collectorKey":"linux.x11","collectorSequence":2,)"
      R"("bootSessionId":"b","eventType":"idleStarted","payload":{"isIdle":true,"isLocked":false,"isFullscreen":false}})"
      "\n");
  ProcessResult result =
      normalize({"--policy=" + policy.string(), "--recorded-at=2026-03-01T09:03:00Z", envelopes.string()});
  EXPECT_EQ(result.exit.exitCode, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput,
            R"({"eventId":"x:1","collectorKey":"linux.x11","collectorSequence":1,"bootSessionId":"b",)"
            R"("observedAt":"2026-03-01T09:01:00.000Z","recordedAt":"2026-03-01T09:03:00.000Z",)"
            R"("normalizationRulesetVersion":"normalization.v2","eventType":"focusChanged","subjectAppId":"soffice",)"
            R"("subjectAppNameRaw":"LibreOffice","isIdle":false,"isLocked":false,"isFullscreen":false,)"
            R"("isSystemWindow":false,"isPrivateMatch":true,"isExcludedMatch":false,"suggestionPolicy":"normal",)"
            R"("redactionPolicyApplied":"titleRedacted","matchedPrivacyActions":["redactTitle"],)"
            R"("normalizedSubjectFingerprint":"app:soffice"})"
            "\n"
            R"({"eventId":"x:2","collectorKey":"linux.x11","collectorSequence":2,"bootSessionId":"b",)"
            R"("observedAt":"2026-03-01T09:02:00.000Z","recordedAt":"2026-03-01T09:03:00.000Z",)"
            R"("normalizationRulesetVersion":"normalization.v2","eventType":"idleStarted","isIdle":true,)"
            R"("isLocked":false,"isFullscreen":false,"isSystemWindow":false,"isPrivateMatch":false,)"
            R"("isExcludedMatch":false,"suggestionPolicy":"normal","redactionPolicyApplied":"none",)"
            R"("matchedPrivacyActions":[]})"
            "\n");
}

TEST_F(CaptureNormalizeTool, ReportsUnreadableInputAndForeignCollectors) {
  writeFileAtomically(envelopes, "{\"eventId\":1}\n");
  ProcessResult bad = normalize({"--policy=" + policy.string(), envelopes.string()});
  EXPECT_EQ(bad.exit.exitCode, 1);
  EXPECT_NE(bad.standardError.find("line 1: eventId must be a string"), std::string::npos) << bad.standardError;

  writeFileAtomically(
      envelopes,
      R"({"eventId":"g:1","observedAt":"2026-03-01T09:01:00Z","collectorKey":"gnome.shell","collectorSequence":1,)"
      R"("bootSessionId":"b","eventType":"active","payload":{"isIdle":false,"isLocked":false,"isFullscreen":false}})");
  ProcessResult foreign = normalize({"--policy=" + policy.string(), "--collector=linux.x11", envelopes.string()});
  EXPECT_EQ(foreign.exit.exitCode, 1);
  EXPECT_NE(foreign.standardError.find("does not match metadata collector key linux.x11."), std::string::npos);

  ProcessResult missingPolicy = normalize({"--policy=" + temp.file("none.json").string(), envelopes.string()});
  EXPECT_EQ(missingPolicy.exit.exitCode, 1);
  EXPECT_NE(missingPolicy.standardError.find("policy missing"), std::string::npos);
  EXPECT_EQ(normalize({envelopes.string()}).exit.exitCode, 2);
}

}  // namespace
}  // namespace qv::tracking
