#include <gtest/gtest.h>

#include "quillvane_autotracking/autotracking_errors.h"
#include "quillvane_autotracking/quillvane_autotracking_preset_configuration.h"
#include "quillvane_autotracking/quillvane_autotracking_projection_identity.h"
#include "quillvane_autotracking/quillvane_autotracking_tuning.h"

namespace qv::autotracking {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Tuning = QuillvaneAutotrackingTuning;
using Configuration = QuillvaneAutotrackingPresetConfiguration;
using Preset = QuillvaneAutotrackingReviewPresetId;

// A preset object with the built-in balanced values.
Json presetObject(std::string_view id, std::string_view mode) {
  return Json{{"reviewPresetId", id},
              {"reviewClusterMode", mode},
              {"shortForegroundFlipSeconds", 60},
              {"focusClusterTotalSeconds", 1800},
              {"focusClusterMaxSpans", 120},
              {"workClusterMaxContexts", 16},
              {"minimumActionableSeconds", 1},
              {"minimumUsefulSeconds", 600},
              {"reviewIncludeOpenSessions", true}};
}

Json configurationDocument() {
  return Json{{"maxInferredForegroundSeconds", 1800},
              {"reviewPresets",
               {{"precise", presetObject("precise", "singleObject")},
                {"balanced", presetObject("balanced", "relatedObjects")},
                {"flow", presetObject("flow", "toolchain")}}}};
}

TEST(QuillvaneAutotrackingTuningTest, EmptyMapIsBalancedWithEveryDefault) {
  Tuning tuning = Tuning::fromJson(Json::object());
  EXPECT_EQ(tuning.reviewPresetId(), Preset::balanced);
  EXPECT_EQ(tuning.reviewClusterMode(), QuillvaneAutotrackingReviewClusterMode::relatedObjects);
  EXPECT_TRUE(tuning.reviewIncludeOpenSessions());
  EXPECT_EQ(tuning.maxInferredForegroundDuration(), seconds(1800));
  EXPECT_EQ(tuning.trackerInactiveGapThreshold(), seconds(600));
  EXPECT_EQ(tuning.shortForegroundFlipThreshold(), seconds(60));
  EXPECT_EQ(tuning.focusClusterTotalThreshold(), seconds(1800));
  EXPECT_EQ(tuning.focusClusterMaxSpans(), 120);
  EXPECT_EQ(tuning.workClusterMaxContexts(), 16);
  EXPECT_EQ(tuning.minimumActionableDuration(), seconds(180));
  EXPECT_EQ(tuning.minimumUsefulDuration(), seconds(600));
  EXPECT_EQ(tuning.screenshotSettleDelay(), milliseconds(350));
  EXPECT_EQ(tuning.screenshotMinInterval(), milliseconds(60000));
  EXPECT_FALSE(tuning.screenshotRefreshInterval().has_value());
  EXPECT_EQ(tuning.screenshotRetention(), hours(24 * 42));
  EXPECT_EQ(tuning.screenshotReconciliationGrace(), seconds(1800));
}

TEST(QuillvaneAutotrackingTuningTest, JsonHasTheThreeGroupsInOrderAndReadsBack) {
  Json json = Tuning::fromJson(Json{{"screenshotRefreshIntervalMs", 120000}}).toJson();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "reviewPresetId", "reviewClusterMode", "reviewIncludeOpenSessions",
                      "maxInferredForegroundSeconds", "trackerInactiveGapSeconds", "shortForegroundFlipSeconds",
                      "focusClusterTotalSeconds", "focusClusterMaxSpans", "workClusterMaxContexts",
                      "minimumActionableSeconds", "minimumUsefulSeconds", "screenshotSettleDelayMs",
                      "screenshotMinIntervalMs", "screenshotRefreshIntervalMs", "screenshotRetentionDays",
                      "screenshotReconciliationGraceSeconds"}));
  EXPECT_EQ(Tuning::fromJson(json), Tuning::fromJson(Json{{"screenshotRefreshIntervalMs", 120000}}));
}

// Which error a document gives: its kind and the text what() carries.
struct RefusedTuning {
  const char* name;
  Json document;
  const char* kind;  // "format", "argument" or "range"
  const char* message;
};

class RefusedTuningTest : public testing::TestWithParam<RefusedTuning> {};

TEST_P(RefusedTuningTest, FailsWithItsMessage) {
  const RefusedTuning& c = GetParam();
  try {
    Tuning::fromJson(c.document);
    FAIL() << "accepted";
  } catch (const RangeError& error) {
    EXPECT_STREQ(c.kind, "range") << error.what();
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  } catch (const ArgumentError& error) {
    EXPECT_STREQ(c.kind, "argument") << error.what();
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  } catch (const FormatError& error) {
    EXPECT_STREQ(c.kind, "format") << error.what();
    EXPECT_EQ(std::string(error.what()), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTuningTest,
    testing::Values(
        RefusedTuning{"RetentionFraction", Json{{"screenshotRetentionDays", 42.5}}, "format",
                      "screenshotRetentionDays must be an integer"},
        RefusedTuning{"RetentionZero", Json{{"screenshotRetentionDays", 0}}, "range",
                      "RangeError (screenshotRetention): duration is outside the supported inclusive bounds "
                      "(microseconds): Not in inclusive range 86400000000..31536000000000: 0"},
        RefusedTuning{"Retention400", Json{{"screenshotRetentionDays", 400}}, "range",
                      "RangeError (screenshotRetention): duration is outside"},
        RefusedTuning{"FlowWithoutMode", Json{{"reviewPresetId", "flow"}}, "argument",
                      "Invalid argument (reviewClusterMode): flow must use toolchain: relatedObjects"},
        RefusedTuning{"GapOverMaximum",
                      Json{{"trackerInactiveGapSeconds", 1800}, {"maxInferredForegroundSeconds", 900}}, "argument",
                      "(trackerInactiveGapThreshold): must not exceed maxInferredForegroundDuration"},
        RefusedTuning{"OpenSessionsOff", Json{{"reviewIncludeOpenSessions", false}}, "argument",
                      "every stable review preset must include open sessions"},
        RefusedTuning{"CountOutOfRange", Json{{"focusClusterMaxSpans", 241}}, "range",
                      "RangeError (focusClusterMaxSpans)"},
        RefusedTuning{"HugeSecondsDoNotWrap", Json{{"maxInferredForegroundSeconds", 9223372036854775807LL}}, "range",
                      "RangeError (maxInferredForegroundDuration)"},
        RefusedTuning{"UnknownKeysInOrder", Json{{"zeta", 1}, {"reviewPresetId", "flow"}, {"alpha", 2}}, "format",
                      "Unknown Autotracking tuning key(s): zeta, alpha"},
        RefusedTuning{"UnknownPreset", Json{{"reviewPresetId", "fast"}}, "format",
                      "Unknown reviewPresetId \"fast\"; expected precise, balanced, or flow"},
        RefusedTuning{"ModeNotText", Json{{"reviewClusterMode", 3}}, "format", "reviewClusterMode must be a string"},
        RefusedTuning{"RefreshNotInteger", Json{{"screenshotRefreshIntervalMs", "1000"}}, "format",
                      "screenshotRefreshIntervalMs must be an integer or null"},
        RefusedTuning{"RefreshBelowMinimum", Json{{"screenshotRefreshIntervalMs", 30000}}, "argument",
                      "(screenshotRefreshInterval): must be at least screenshotMinInterval"},
        RefusedTuning{"GraceOverRetention",
                      Json{{"screenshotRetentionDays", 1}, {"screenshotReconciliationGraceSeconds", 86401}}, "argument",
                      "(screenshotReconciliationGrace): must not exceed screenshotRetention"}),
    [](const testing::TestParamInfo<RefusedTuning>& info) { return info.param.name; });

TEST(QuillvaneAutotrackingTuningTest, ZeroSettleAndGraceAndNullRefreshAreValid) {
  Tuning tuning = Tuning::fromJson(
      Json{{"screenshotSettleDelayMs", 0}, {"screenshotReconciliationGraceSeconds", 0}, {"screenshotRefreshIntervalMs", nullptr}});
  EXPECT_EQ(tuning.screenshotSettleDelay(), Duration(0));
  EXPECT_EQ(tuning.screenshotReconciliationGrace(), Duration(0));
  EXPECT_TRUE(tuning.toJson().at("screenshotRefreshIntervalMs").is_null());
}

TEST(QuillvaneAutotrackingTuningTest, ConstructorRefusesFractionsOfTheUnit) {
  Tuning::Fields fields;
  fields.screenshotMinInterval = Duration(60'000'500);
  try {
    Tuning{fields};
    FAIL() << "accepted";
  } catch (const RangeError&) {
    FAIL() << "bounds hold";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.name(), "screenshotMinInterval");
    EXPECT_EQ(error.message(), "must use whole milliseconds");
  }
}

TEST(QuillvaneAutotrackingPresetConfigurationTest, DefaultsAreTheBuiltInPresets) {
  const Configuration& defaults = Configuration::defaults();
  const Tuning& precise = defaults.tuningFor(Preset::precise);
  const Tuning& flow = defaults.tuningFor(Preset::flow);
  EXPECT_EQ(precise.reviewClusterMode(), QuillvaneAutotrackingReviewClusterMode::singleObject);
  EXPECT_EQ(precise.focusClusterMaxSpans(), 20);
  EXPECT_EQ(precise.workClusterMaxContexts(), 1);
  EXPECT_EQ(flow.minimumUsefulDuration(), seconds(1200));
  EXPECT_EQ(flow.focusClusterTotalThreshold(), seconds(3600));
  for (Preset preset : kReviewPresetIds) {
    EXPECT_EQ(defaults.tuningFor(preset).reviewPresetId(), preset);
    EXPECT_EQ(defaults.tuningFor(preset).minimumActionableDuration(), seconds(1));
  }
  EXPECT_EQ(Configuration::fromJson(configurationDocument()).tuningFor(Preset::balanced),
            defaults.tuningFor(Preset::balanced));
}

TEST(QuillvaneAutotrackingPresetConfigurationTest, BaseFieldsReachEveryPreset) {
  Json document = configurationDocument();
  document["trackerInactiveGapSeconds"] = 900;
  document["screenshotRetentionDays"] = 7;
  Configuration configuration = Configuration::fromJson(document);
  for (Preset preset : kReviewPresetIds) {
    EXPECT_EQ(configuration.tuningFor(preset).trackerInactiveGapThreshold(), seconds(900));
    EXPECT_EQ(configuration.tuningFor(preset).screenshotRetention(), hours(24 * 7));
  }
}

TEST(QuillvaneAutotrackingPresetConfigurationTest, MalformedDocumentsAreRefused) {
  struct Case {
    std::function<void(Json&)> change;
    const char* message;
  };
  std::vector<Case> cases = {
      {[](Json& d) { d.erase("reviewPresets"); },
       "reviewPresets must be a JSON object containing precise, balanced, and flow"},
      {[](Json& d) { d["reviewPresets"]["custom"] = presetObject("balanced", "relatedObjects"); },
       "reviewPresets must contain exactly precise, balanced, and flow; received precise, balanced, flow, custom"},
      {[](Json& d) { d["reviewPresets"]["precise"].erase("reviewIncludeOpenSessions"); },
       "reviewPresets.precise must contain exactly the complete review preset fields"},
      {[](Json& d) { d["reviewPresets"]["balanced"] = presetObject("flow", "toolchain"); },
       "reviewPresets.balanced is mislabeled as flow"},
      {[](Json& d) { d["reviewPresets"]["flow"] = 1; }, "reviewPresets.flow must be a JSON object"},
      {[](Json& d) { d["reviewPresets"]["flow"]["focusClusterMaxSpans"] = "many"; },
       "focusClusterMaxSpans must be an integer"},
      {[](Json& d) { d["unknown"] = 1; }, "Unknown Autotracking tuning key(s): unknown"},
  };
  for (const Case& c : cases) {
    Json document = configurationDocument();
    c.change(document);
    try {
      Configuration::fromJson(document);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const FormatError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(QuillvaneAutotrackingPresetConfigurationTest, APresetOfTheWrongModeFailsAsATuning) {
  Json document = configurationDocument();
  document["reviewPresets"]["precise"]["reviewClusterMode"] = "toolchain";
  EXPECT_THROW(Configuration::fromJson(document), ArgumentError);
}

TEST(QuillvaneAutotrackingProjectionIdentityTest, OnlyReviewFieldsChangeTheDigest) {
  Tuning base;
  Tuning::Fields screenshots = base.fields();
  screenshots.screenshotMinInterval = seconds(120);
  Tuning::Fields spans = base.fields();
  spans.focusClusterMaxSpans = 121;
  auto digest = [](const Tuning& t) { return QuillvaneAutotrackingProjectionIdentity::forTuning(t).identityDigest; };
  EXPECT_EQ(digest(Tuning{screenshots}), digest(base));
  EXPECT_NE(digest(Tuning{spans}), digest(base));
}

TEST(QuillvaneAutotrackingProjectionIdentityTest, BalancedDefaultsHaveAFrozenCanonicalForm) {
  auto identity = QuillvaneAutotrackingProjectionIdentity::forTuning(
      Configuration::defaults().tuningFor(Preset::balanced));
  EXPECT_EQ(identity.identityVersion, "quillvane_projection_identity.v2");
  EXPECT_TRUE(identity.canonicalJson.starts_with(
      R"({"identityVersion":"quillvane_projection_identity.v2","projectionTuning":{"focusClusterMaxSpans":120,)"))
      << identity.canonicalJson;
  EXPECT_NE(identity.canonicalJson.find(R"(},"rulesets":{"committedTimeOverlayRulesetVersion")"), std::string::npos);
  // Computed once with an independent JSON writer (sorted keys, no spaces).
  EXPECT_EQ(identity.identityDigest, "9b60fa52cab9253eed3bd8864a8e36bb32f52d97138386d88e91b561d30891c8");
}

}  // namespace
}  // namespace qv::autotracking
