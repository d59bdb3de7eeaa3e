#include "tracking_contracts/capture_policy_snapshot.h"

#include <gtest/gtest.h>

#include "base/time/iso8601.h"

namespace qv::tracking {
namespace {

Instant at(const char* text) { return parseIso8601(text); }

const std::string kPolicy =
    R"({"snapshotVersion":"quillvane-desktop-v1","appVersion":"unknown","schemaVersion":1,)"
    R"("generatedAt":"2026-03-01T09:00:00.000Z","expiresAt":"2026-03-01T09:15:00.000Z","operatingMode":"automatic",)"
    R"("captureEventDepth":"full","privacyRules":[{"target":"windowTitle","patternKind":"literal","pattern":"Payroll",)"
    R"("actions":["localOnly","redactTitle"]},{"target":"url","patternKind":"regexp","pattern":"^https://bank\\.",)"
    R"("actions":["dropBeforeJournal"]}],"screenshotEnabled":true,"screenshotMode":"activeWindow",)"
    R"("screenshotSettleDelayMs":350,"screenshotMinIntervalMs":60000,"screenshotRefreshIntervalMs":300000,)"
    R"("storageRoot":"/home/u/.local/share/qv/p1/autotracking",)"
    R"("rawJournalPath":"/home/u/.local/share/qv/p1/autotracking/raw/events.sqlite",)"
    R"("screenshotCacheRoot":"/home/u/.local/share/qv/p1/autotracking/screenshots",)"
    R"("screenshotIndexPath":"/home/u/.local/share/qv/p1/autotracking/screenshots/index.sqlite"})";

const std::string kRoot = "/home/u/.local/share/qv/p1/autotracking";
const Instant kNow = at("2026-03-01T09:05:00Z");

CaptureAgentPolicySnapshot policy() { return CaptureAgentPolicySnapshot::fromJson(Json::parse(kPolicy)); }

TEST(CaptureAgentPolicySnapshot, RoundTripsByteExactInMemberOrder) {
  CaptureAgentPolicySnapshot snapshot = policy();
  ASSERT_EQ(snapshot.privacyRules.size(), 2u);
  EXPECT_TRUE(snapshot.privacyRules[1].pattern.isRegularExpression());
  EXPECT_EQ(snapshot.toJson().dump(), kPolicy);
}

TEST(CaptureAgentPolicySnapshot, MissingRefreshIntervalIsValidAndNotWrittenBack) {
  Json json = Json::parse(kPolicy);
  json.erase("screenshotRefreshIntervalMs");
  CaptureAgentPolicySnapshot snapshot = CaptureAgentPolicySnapshot::fromJson(json);
  EXPECT_FALSE(snapshot.screenshotRefreshIntervalMs.has_value());
  EXPECT_TRUE(snapshot.validate(kNow, std::nullopt, kRoot).isValid());
  EXPECT_EQ(snapshot.toJson().dump(), json.dump());
  EXPECT_EQ(snapshot.toJson().dump().find("screenshotRefreshIntervalMs"), std::string::npos);
}

TEST(CaptureAgentPolicySnapshot, RuleWithoutKindIsALiteralAndDuplicateActionsCollapse) {
  PrivacyRule rule = PrivacyRule::fromJson(
      Json::parse(R"({"target":"url","pattern":"(unclosed","actions":["redactUrl","redactUrl"]})"));
  EXPECT_FALSE(rule.pattern.isRegularExpression());
  EXPECT_EQ(rule.actions, (PrivacyActionSet{PrivacyRuleAction::redactUrl}));
  EXPECT_EQ(rule.toJson().dump(),
            R"({"target":"url","patternKind":"literal","pattern":"(unclosed","actions":["redactUrl"]})");

  PrivacyRule otherKind = PrivacyRule::fromJson(
      Json::parse(R"({"target":"appId","patternKind":"glob","pattern":"(","actions":["neverShowInSuggestions","countAsBreak"]})"));
  EXPECT_FALSE(otherKind.pattern.isRegularExpression());
  EXPECT_EQ(otherKind.toJson()["actions"], Json::parse(R"(["countAsBreak","neverShowInSuggestions"])"));
}

TEST(CaptureAgentPolicySnapshot, ReadingRefusesMalformedMembers) {
  struct Case {
    const char* key;
    Json value;
  };
  const Case cases[] = {
      {"snapshotVersion", 1},
      {"schemaVersion", "1"},
      {"schemaVersion", 9.3e18},
      {"generatedAt", "yesterday"},
      {"expiresAt", nullptr},
      {"operatingMode", "Automatic"},
      {"captureEventDepth", "partial"},
      {"screenshotMode", "fullScreen"},
      {"screenshotEnabled", "true"},
      {"screenshotSettleDelayMs", true},
      {"screenshotRefreshIntervalMs", "300000"},
      {"privacyRules", Json::object()},
      {"privacyRules", Json::parse(R"([7])")},
      {"privacyRules", Json::parse(R"([{"target":"title","pattern":"x","actions":[]}])")},
      {"privacyRules", Json::parse(R"([{"target":"url","pattern":"x","actions":["hide"]}])")},
      {"privacyRules", Json::parse(R"([{"target":"url","pattern":3,"actions":[]}])")},
      {"privacyRules", Json::parse(R"([{"target":"url","pattern":"x"}])")},
      {"storageRoot", Json::array()},
  };
  for (const Case& c : cases) {
    Json json = Json::parse(kPolicy);
    json[c.key] = c.value;
    EXPECT_ANY_THROW(CaptureAgentPolicySnapshot::fromJson(json)) << c.key << " = " << c.value.dump();
  }
}

TEST(CaptureAgentPolicySnapshot, NumbersAreTruncatedAndRulesMayBeAbsent) {
  Json json = Json::parse(kPolicy);
  json["schemaVersion"] = 1.9;
  json["screenshotSettleDelayMs"] = 350.7;
  json["privacyRules"] = nullptr;
  CaptureAgentPolicySnapshot snapshot = CaptureAgentPolicySnapshot::fromJson(json);
  EXPECT_EQ(snapshot.schemaVersion, 1);
  EXPECT_EQ(snapshot.screenshotSettleDelayMs, 350);
  EXPECT_TRUE(snapshot.privacyRules.empty());
}

TEST(CaptureAgentPolicySnapshot, ARegularExpressionThatDoesNotCompileIsRefusedWithItsRule) {
  Json json = Json::parse(kPolicy);
  json["privacyRules"][1]["pattern"] = "^(https://bank";
  try {
    CaptureAgentPolicySnapshot::fromJson(json);
    FAIL();
  } catch (const InvalidRegularExpressionError& error) {
    EXPECT_STREQ(error.what(),
                 "Invalid regular expression \"^(https://bank\": privacy rule 2: missing closing parenthesis at "
                 "offset 14.");
  }
}

TEST(CaptureAgentPolicySnapshot, DerivedValues) {
  CaptureAgentPolicySnapshot snapshot = policy();
  EXPECT_TRUE(snapshot.screenshotsActive());
  EXPECT_TRUE(snapshot.allowsRawJournalWrites());
  NormalizationPolicy normalization = snapshot.toNormalizationPolicy();
  EXPECT_EQ(normalization.captureEventDepth, CaptureEventDepth::full);
  EXPECT_EQ(normalization.privacyRules, snapshot.privacyRules);

  CaptureAgentPolicySnapshot assisted = snapshot;
  assisted.operatingMode = OperatingMode::assisted;
  EXPECT_FALSE(assisted.screenshotsActive());
  EXPECT_TRUE(assisted.allowsRawJournalWrites());
  CaptureAgentPolicySnapshot disabledMode = snapshot;
  disabledMode.screenshotMode = ScreenshotMode::disabled;
  EXPECT_FALSE(disabledMode.screenshotsActive());
  CaptureAgentPolicySnapshot manual = snapshot;
  manual.operatingMode = OperatingMode::manual;
  EXPECT_FALSE(manual.allowsRawJournalWrites());
  CaptureAgentPolicySnapshot none = snapshot;
  none.captureEventDepth = CaptureEventDepth::none;
  EXPECT_FALSE(none.allowsRawJournalWrites());
}

using Failure = CapturePolicyValidationFailure;

struct ValidationCase {
  const char* name;
  void (*change)(CaptureAgentPolicySnapshot&);
  std::optional<Failure> expected;
  std::optional<std::string> screenshotRoot = std::nullopt;
  std::string storageRoot = kRoot;
};

TEST(CaptureAgentPolicySnapshot, ValidateChecksInOrderAndTheFirstFailureDecides) {
  const ValidationCase cases[] = {
      {"valid", [](CaptureAgentPolicySnapshot&) {}, std::nullopt},
      {"expires now", [](CaptureAgentPolicySnapshot& s) { s.expiresAt = kNow; }, Failure::stale},
      {"expired", [](CaptureAgentPolicySnapshot& s) { s.expiresAt = kNow - Duration(1); }, Failure::stale},
      {"expired and schema 2",
       [](CaptureAgentPolicySnapshot& s) {
         s.expiresAt = kNow;
         s.schemaVersion = 2;
       },
       Failure::stale},
      {"schema 2 and no storage root",
       [](CaptureAgentPolicySnapshot& s) {
         s.schemaVersion = 2;
         s.storageRoot = "";
       },
       Failure::incompatibleSchema},
      {"no storage root", [](CaptureAgentPolicySnapshot& s) { s.storageRoot = ""; }, Failure::invalidPaths},
      {"no journal", [](CaptureAgentPolicySnapshot& s) { s.rawJournalPath = ""; }, Failure::invalidPaths},
      {"negative settle delay", [](CaptureAgentPolicySnapshot& s) { s.screenshotSettleDelayMs = -1; },
       Failure::invalidPaths},
      {"negative interval", [](CaptureAgentPolicySnapshot& s) { s.screenshotMinIntervalMs = -1; },
       Failure::invalidPaths},
      {"negative refresh", [](CaptureAgentPolicySnapshot& s) { s.screenshotRefreshIntervalMs = -1; },
       Failure::invalidPaths},
      {"zero refresh", [](CaptureAgentPolicySnapshot& s) { s.screenshotRefreshIntervalMs = 0; }, std::nullopt},
      {"no cache root with screenshots", [](CaptureAgentPolicySnapshot& s) { s.screenshotCacheRoot = ""; },
       Failure::invalidPaths},
      {"no index with screenshots", [](CaptureAgentPolicySnapshot& s) { s.screenshotIndexPath = ""; },
       Failure::invalidPaths},
      {"empty screenshot paths while disabled",
       [](CaptureAgentPolicySnapshot& s) {
         s.screenshotEnabled = false;
         s.screenshotCacheRoot = "";
         s.screenshotIndexPath = "";
       },
       std::nullopt},
      {"journal outside storage", [](CaptureAgentPolicySnapshot& s) { s.rawJournalPath = "/tmp/events.sqlite"; },
       Failure::unsupportedStorage},
      {"journal escapes with dot-dot",
       [](CaptureAgentPolicySnapshot& s) { s.rawJournalPath = kRoot + "/../other/events.sqlite"; },
       Failure::unsupportedStorage},
      {"journal outside storage and negative delay",
       [](CaptureAgentPolicySnapshot& s) {
         s.rawJournalPath = "/tmp/events.sqlite";
         s.screenshotSettleDelayMs = -5;
       },
       Failure::invalidPaths},
      {"cache outside storage", [](CaptureAgentPolicySnapshot& s) { s.screenshotCacheRoot = "/tmp/shots"; },
       Failure::unsupportedStorage},
      {"index outside its cache root",
       [](CaptureAgentPolicySnapshot& s) { s.screenshotIndexPath = kRoot + "/index.sqlite"; },
       Failure::unsupportedStorage},
      {"index outside cache root while disabled",
       [](CaptureAgentPolicySnapshot& s) {
         s.screenshotEnabled = false;
         s.screenshotIndexPath = "/elsewhere/index.sqlite";
       },
       std::nullopt},
      {"cache root outside the supported screenshot root", [](CaptureAgentPolicySnapshot&) {},
       Failure::unsupportedStorage, kRoot + "/other"},
      {"cache root inside the supported screenshot root", [](CaptureAgentPolicySnapshot&) {}, std::nullopt,
       kRoot + "/screenshots/"},
      {"storage outside the supported root", [](CaptureAgentPolicySnapshot&) {}, Failure::unsupportedStorage,
       std::nullopt, "/home/u/.local/share/qv/p2"},
      {"storage under a wider supported root", [](CaptureAgentPolicySnapshot&) {}, std::nullopt, std::nullopt,
       "/home/u"},
      {"relative supported root", [](CaptureAgentPolicySnapshot&) {}, Failure::unsupportedStorage, std::nullopt,
       "home/u"},
  };
  for (const ValidationCase& c : cases) {
    CaptureAgentPolicySnapshot snapshot = policy();
    c.change(snapshot);
    EXPECT_EQ(snapshot.validate(kNow, c.screenshotRoot, c.storageRoot).failure, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qv::tracking
