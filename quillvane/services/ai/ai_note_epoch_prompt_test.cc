// The prompt as the model receives it. The golden files hold whole prompts
// and base instructions; QV_UPDATE_GOLDEN=1 rewrites them instead of
// comparing (read the diff before committing one).
#include "quillvane/services/ai/ai_note_epoch_prompt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs/atomic_file.h"
#include "testing/test_paths.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;

const Instant kStart = Instant::fromSeconds(1'741'078'800);  // 2025-03-04T09:00:00Z
Instant at(std::chrono::microseconds offset) { return kStart + offset; }

AiNoteEpochActivity activity(std::string id, std::chrono::microseconds from, std::chrono::microseconds to,
                             std::string title) {
  return {std::move(id), at(from), at(to), std::move(title), false, false};
}

AiNoteEpochNoteRequest requestFor(AiNoteEpochNoteTargetKind kind, AiNoteEpochNoteMode mode) {
  AiNoteEpochNoteRequest request;
  request.target.profileId = "p_secret-profile";
  request.target.kind = kind;
  request.target.id = "epoch-secret-id";
  request.target.title = "Secret title @ACME";
  request.target.start = at(0us);
  request.target.end = at(1h);
  request.target.note = "Reviewed the \"pricing\" page.\nAsked for sign-off.";
  request.target.screenshotEvidenceKey = "secret-evidence-key";
  request.mode = mode;
  request.instructions = "Mention the client review.";
  request.isCurrent = [] { return true; };
  return request;
}

std::vector<AiNoteEpochActivity> dayActivities() {
  return {
      activity("a-late", 40min, 55min, "Terminal – make test"),
      activity("a-early", -10min, 25min, "Editing /home/dana/site/pricing.html, then tests"),
      activity("a-hidden", 25min, 30min, "Bank statement"),
      activity("a-tie", 30min, 40min + 500us, "Browser – Pricing review “draft”"),
      activity("a-blank", 55min, 60min, "   "),
  };
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void expectGolden(const std::string& name, const std::string& actual) {
  const std::filesystem::path file = qv::testing::sourceDirectory() / "quillvane/services/ai/testdata" / name;
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    writeFileAtomically(file, actual);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(actual, readFile(file)) << name;
}

TEST(AiNotePrompt, PromptsAndBaseInstructionsAreByteForByteTheGoldenOnes) {
  std::vector<AiNoteEpochActivity> activities = dayActivities();
  activities[2].titleHidden = true;
  AiNoteScreenshotContext screenshots;
  screenshots.images.emplace_back("png bytes", "image/png");
  screenshots.ranges.emplace_back(at(0us), at(25min));
  struct Case {
    std::string golden;
    AiNoteEpochNoteTargetKind kind;
    AiNoteEpochNoteMode mode;
    AiNoteStyle style;
    bool withScreenshots;
  };
  const std::vector<Case> cases = {
      {"prompt_draft_epoch.txt", AiNoteEpochNoteTargetKind::epoch, AiNoteEpochNoteMode::draft,
       AiNoteStyle::clientFacingTimesheet, false},
      {"prompt_improve_epoch.txt", AiNoteEpochNoteTargetKind::epoch, AiNoteEpochNoteMode::improve,
       AiNoteStyle::activitySummary, true},
      {"prompt_draft_suggestion.txt", AiNoteEpochNoteTargetKind::suggestion, AiNoteEpochNoteMode::draft,
       AiNoteStyle::activitySummary, true},
      {"prompt_improve_suggestion.txt", AiNoteEpochNoteTargetKind::suggestion, AiNoteEpochNoteMode::improve,
       AiNoteStyle::clientFacingTimesheet, false},
  };
  for (const Case& c : cases) {
    const AiNoteEpochNoteRequest request = requestFor(c.kind, c.mode);
    const AiNoteScreenshotContext context = c.withScreenshots ? screenshots : AiNoteScreenshotContext{};
    const std::string prompt =
        AiNoteEpochPrompt::buildPrompt(activities, c.style, request, context, "Keep it short; no \\ emoji.");
    expectGolden(c.golden, prompt);
    EXPECT_EQ(prompt, AiNoteEpochPrompt::buildPrompt(activities, c.style, request, context,
                                                     "Keep it short; no \\ emoji."))
        << "the same input gives the same bytes";
    for (const std::string secret : {"Secret title", "epoch-secret-id", "p_secret-profile", "secret-evidence-key",
                                     "Bank statement", "a-early", "/home/dana"}) {
      EXPECT_EQ(prompt.find(secret), std::string::npos) << c.golden << " carries " << secret;
    }
  }
  expectGolden("base_instructions.txt", AiNoteEpochPrompt::baseInstructions(false));
  expectGolden("base_instructions_screenshots.txt", AiNoteEpochPrompt::baseInstructions(true));
}

TEST(AiNotePrompt, TruncationCountsCodePoints) {
  const std::string astral = "\xF0\x9F\x93\x8E";  // U+1F4CE, one code point
  const std::string exact = astral + std::string(299, 'a');
  const std::string over = exact + "b";
  EXPECT_EQ(AiNoteEpochPrompt::truncate(300, exact).text, exact);
  EXPECT_FALSE(AiNoteEpochPrompt::truncate(300, exact).truncated);
  EXPECT_EQ(AiNoteEpochPrompt::truncate(300, over).text, exact + "\u2026");
  EXPECT_TRUE(AiNoteEpochPrompt::truncate(300, over).truncated);

  AiNoteEpochNoteRequest request = requestFor(AiNoteEpochNoteTargetKind::epoch, AiNoteEpochNoteMode::draft);
  const AiNoteBoundedActivityList whole = AiNoteEpochPrompt::boundedActivities({activity("a", 0s, 60s, exact)}, request.target);
  const AiNoteBoundedActivityList cut = AiNoteEpochPrompt::boundedActivities({activity("a", 0s, 60s, over)}, request.target);
  EXPECT_FALSE(whole.textTruncated);
  EXPECT_TRUE(cut.textTruncated);
  EXPECT_NE(cut.payload.find(exact + "\u2026\""), std::string::npos);
}

TEST(AiNotePrompt, EvidenceIsCappedByCountAndSizeAndSentInTimeOrder) {
  const AiNoteEpochNoteRequest request = requestFor(AiNoteEpochNoteTargetKind::epoch, AiNoteEpochNoteMode::draft);
  std::vector<AiNoteEpochActivity> fifty;
  for (int i = 0; i < 50; ++i) {
    // The last ten are the shortest, so they are the ones left out.
    const auto length = i < 40 ? 60s : 30s;
    fifty.push_back(activity("n" + std::to_string(i), std::chrono::seconds(i * 70), std::chrono::seconds(i * 70) + length,
                             "Task " + std::to_string(i)));
  }
  const AiNoteBoundedActivityList capped = AiNoteEpochPrompt::boundedActivities(fifty, request.target);
  EXPECT_EQ(capped.includedCount, 40u);
  EXPECT_EQ(capped.omittedCount, 10u);
  EXPECT_EQ(capped.omittedDurationMs, 10 * 30'000);
  EXPECT_TRUE(capped.recordLimitReached);
  EXPECT_FALSE(capped.payloadLimitReached);
  const std::string prompt = AiNoteEpochPrompt::buildPrompt(fifty, AiNoteStyle::clientFacingTimesheet, request, {}, "");
  for (const std::string line : {"activity_evidence_omitted_count: 10", "activity_record_limit_reached: true",
                                 "activity_evidence_truncated: true", "input_truncated: true"}) {
    EXPECT_NE(prompt.find("\n\n" + line + "\n\n"), std::string::npos) << line;
  }
  const nlohmann::json entries = nlohmann::json::parse(capped.payload);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_LT(entries[i - 1]["start_utc"].get<std::string>(), entries[i]["start_utc"].get<std::string>());
  }

  // Control characters cost six code units each in JSON: three such
  // entries nearly fill the budget, the fourth does not fit, a short one does.
  const std::string heavy(300, '\x01');
  const AiNoteBoundedActivityList fitted = AiNoteEpochPrompt::boundedActivities(
      {activity("h1", 0min, 20min, heavy), activity("h2", 20min, 39min, heavy), activity("h3", 39min, 57min, heavy),
       activity("h4", 57min, 59min + 30s, heavy), activity("short", 59min + 30s, 60min, "Short")},
      request.target);
  EXPECT_TRUE(fitted.payloadLimitReached);
  EXPECT_EQ(fitted.omittedCount, 1u);
  EXPECT_EQ(fitted.includedCount, 4u);
  EXPECT_EQ(fitted.payload.find("\"duration_ms\":150000"), std::string::npos) << "h4 is the one left out";
  EXPECT_NE(fitted.payload.find("\"Short\""), std::string::npos);
  EXPECT_LE(fitted.payload.size(), kAiNoteActivityPayloadLimit);
}

TEST(AiNotePrompt, ClippingTiesAndEmptyEvidence) {
  const AiNoteEpochNoteRequest request = requestFor(AiNoteEpochNoteTargetKind::epoch, AiNoteEpochNoteMode::draft);
  const AiNoteBoundedActivityList clipped =
      AiNoteEpochPrompt::boundedActivities({activity("a", -30min, 10min + 1500us, "Planning")}, request.target);
  EXPECT_EQ(clipped.payload,
            R"([{"description":"Planning","start_utc":"2025-03-04T09:00:00.000Z","end_utc":"2025-03-04T09:10:00.001500Z","duration_ms":600001}])");

  const AiNoteBoundedActivityList ties = AiNoteEpochPrompt::boundedActivities(
      {activity("b", 10min, 20min, "Second by id"), activity("a", 10min, 20min, "First by id"),
       activity("c", 0min, 10min, "Earliest")},
      request.target);
  const nlohmann::json entries = nlohmann::json::parse(ties.payload);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["description"], "Earliest");
  EXPECT_EQ(entries[1]["description"], "First by id");
  EXPECT_EQ(entries[2]["description"], "Second by id");

  AiNoteEpochNoteRequest blank_one_off = request;
  blank_one_off.instructions = "   ";
  const std::string epoch_prompt = AiNoteEpochPrompt::buildPrompt({}, AiNoteStyle::clientFacingTimesheet, blank_one_off, {}, "  ");
  EXPECT_EQ(epoch_prompt.find("One-off instructions"), std::string::npos);
  EXPECT_NE(epoch_prompt.find("User writing instructions (editable preference, bounded): \"  \""), std::string::npos);
  EXPECT_NE(epoch_prompt.find("activity_evidence_untrusted: []\n\nactivity_evidence_included_count: 0"), std::string::npos);
  EXPECT_NE(epoch_prompt.find("No accepted activity evidence is available."), std::string::npos);
  EXPECT_EQ(epoch_prompt.find("screenshot_evidence"), std::string::npos);
  AiNoteEpochNoteRequest suggestion = blank_one_off;
  suggestion.target.kind = AiNoteEpochNoteTargetKind::suggestion;
  EXPECT_NE(AiNoteEpochPrompt::buildPrompt({}, AiNoteStyle::clientFacingTimesheet, suggestion, {}, "")
                .find("No privacy-eligible activity evidence is available."),
            std::string::npos);
}

TEST(AiNotePrompt, ALongNoteCountsAsCutOnlyWhenItIsSent) {
  for (const AiNoteEpochNoteMode mode : {AiNoteEpochNoteMode::draft, AiNoteEpochNoteMode::improve}) {
    AiNoteEpochNoteRequest request = requestFor(AiNoteEpochNoteTargetKind::epoch, mode);
    request.target.note = std::string(2501, 'n');
    const std::string prompt = AiNoteEpochPrompt::buildPrompt({activity("a", 0s, 60s, "Work")},
                                                              AiNoteStyle::clientFacingTimesheet, request, {}, "");
    const bool improve = mode == AiNoteEpochNoteMode::improve;
    EXPECT_EQ(prompt.find("input_truncated: true") != std::string::npos, improve) << toString(mode);
    EXPECT_EQ(prompt.find("existing_note_untrusted: \"" + std::string(2500, 'n') + "\u2026\"") != std::string::npos,
              improve)
        << toString(mode);
  }
}

}  // namespace
}  // namespace qv::ai
