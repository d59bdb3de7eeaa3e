// What the inspector hands the AI note card, over a real review service and
// Epoch store in a temporary profile: the screenshot evidence key, the
// candidate and activity readers with their currency checks, the limits a
// frame must keep to be handed on, and the selection check.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/timeline/ai_note_inputs.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using autotracking::AutotrackingRepresentativeFrame;
using autotracking::AutotrackingRepresentativeFrameStatus;
using autotracking::AutotrackingReviewConstituent;
using timeline_test::at;
using timeline_test::draft;
using timeline_test::part;

std::string png(std::uint32_t width, std::uint32_t height) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  bytes += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xFF);
  }
  return bytes + std::string(16, '\0');
}

std::string jpeg(std::size_t size) {
  std::string bytes(size, '\x11');
  bytes[0] = '\xFF';
  bytes[1] = '\xD8';
  bytes[size - 2] = '\xFF';
  bytes[size - 1] = '\xD9';
  return bytes;
}

AutotrackingReviewConstituent framed(const std::string& id, Instant start, Instant end, const std::string& title,
                                     bool isProtected = false) {
  AutotrackingReviewConstituent c = part(id, start, end, title);
  c.privacyProtected = isProtected;
  if (!isProtected) {
    c.representativeFrameEvidenceId = "evidence-" + id;
    c.representativeFrameReferenceId = "frame-" + id;
  }
  return c;
}

class AiNoteInputs : public timeline_test::TimelineWorld {
 protected:
  void SetUp() override {
    TimelineWorld::SetUp();
    source_->drafts = {draft("s1", "session-1", at(9), at(10),
                             {framed("c1", at(9), at(9, 30), "report.md"),
                              framed("c2", at(9, 30), at(9, 40), "payroll.xlsx", /*isProtected=*/true),
                              framed("c3", at(9, 40), at(10), "notes.md")})};
    queryRepresentativeFrame_ = [this](std::string id) -> Task<AutotrackingRepresentativeFrame> {
      queried_.push_back(id);
      co_return frame_;
    };
    queryAcceptedRepresentativeFrame_ = [this](std::string id) -> Task<AutotrackingRepresentativeFrame> {
      acceptedQueried_.push_back(id);
      co_return AutotrackingRepresentativeFrame{AutotrackingRepresentativeFrameStatus::available, jpeg(32), at(11, 5),
                                                320, 200};
    };
    setScreenshots(true);
    add(test::correctionEpoch("epoch-1", at(11), at(12), "Client@Summary"));
    open();
    acceptInto("epoch-1", at(11), at(12), {framed("a1", at(11), at(12), "summary.md")});
    ASSERT_TRUE(load());
    controller_->selectSingle(spanAt(at(9)).id);
  }

  void setScreenshots(bool on) {
    autotracking::AutotrackingPrivacyPolicy policy = *policy_.value();
    policy.captureScreenshots = on;
    policy_.setValue(std::make_shared<const autotracking::AutotrackingPrivacyPolicy>(policy));
  }

  TimelineAiNoteInputs inputs() {
    TimelineAiNoteInputsHost host;
    host.controller = controller_;
    host.aiNoteProfileId = profileId_;
    host.isAiNoteProfileCurrent = [this] { return profileCurrent_; };
    host.panelShown = [this] { return panelShown_; };
    host.saving = [this] { return saving_; };
    return TimelineAiNoteInputs(std::move(host), *controller_->singleSelected());
  }

  static bool unavailable(const std::function<void()>& read) {
    try {
      read();
    } catch (const ai::AiNoteEpochNoteGenerationException& failure) {
      return failure.failure() == ai::AiNoteEpochNoteGenerationFailure::contextUnavailable;
    }
    return false;
  }

  AutotrackingRepresentativeFrame frame_{AutotrackingRepresentativeFrameStatus::available, png(640, 400), at(9, 10),
                                         640, 400};
  std::vector<std::string> queried_;
  std::vector<std::string> acceptedQueried_;
  std::optional<std::string> profileId_ = "profile-1";
  bool profileCurrent_ = true;
  bool panelShown_ = true;
  bool saving_ = false;
};

TEST_F(AiNoteInputs, TheTargetDescribesTheBuiltSuggestion) {
  const ai::AiNoteEpochNoteTarget target = inputs().target();
  EXPECT_EQ(target.profileId, "profile-1");
  EXPECT_EQ(target.kind, ai::AiNoteEpochNoteTargetKind::suggestion);
  EXPECT_EQ(target.start, at(9));
  EXPECT_EQ(target.end, at(10));
  EXPECT_TRUE(target.readSuggestionActivity) << "a suggestion reads its activity";
  EXPECT_TRUE(target.readScreenshotCandidates);
  EXPECT_EQ(target.isCurrent(), std::optional<bool>(true));

  const std::vector<ai::AiNoteEpochActivity> activity = runTask(target.readSuggestionActivity());
  ASSERT_EQ(activity.size(), 3u);
  EXPECT_EQ(activity[0].displayTitle, "report.md");
  EXPECT_EQ(activity[1].displayTitle, "") << "a protected activity keeps its title to itself";
  EXPECT_TRUE(activity[1].privacyProtected);
  EXPECT_EQ(activity[2].startAt, at(9, 40));
}

TEST_F(AiNoteInputs, TheEvidenceKeyLeavesProtectedTitlesOutAndFollowsTheScreenshotSetting) {
  const std::string key = inputs().evidenceKey();
  EXPECT_NE(key.find("report.md"), std::string::npos);
  EXPECT_EQ(key.find("payroll"), std::string::npos) << key;
  const nlohmann::json parsed = nlohmann::json::parse(key);
  EXPECT_EQ(parsed[0], spanAt(at(9)).id);
  EXPECT_EQ(parsed[1], true);
  EXPECT_EQ(parsed[2], "profile-1");
  EXPECT_EQ(parsed[4], true);
  EXPECT_EQ(parsed[5].size(), 8u);
  EXPECT_EQ(parsed[6].size(), 7u) << "no title element for the protected activity";

  const TimelineAiNoteInputs built = inputs();
  setScreenshots(false);
  ASSERT_TRUE(load());
  EXPECT_NE(inputs().evidenceKey(), key);
  EXPECT_FALSE(built.targetIsCurrent()) << "a note asked for before is no longer applied";
  EXPECT_TRUE(runTask(inputs().readScreenshotCandidates()).empty()) << "screenshots off: no candidate";
}

TEST_F(AiNoteInputs, CandidatesSkipProtectedActivityAndReadOneFrameEach) {
  const std::vector<ai::AiNoteEpochScreenshotCandidate> candidates = runTask(inputs().readScreenshotCandidates());
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].activityId, "c1");
  EXPECT_EQ(candidates[1].activityId, "c3");
  EXPECT_EQ(candidates[0].screenshotKey, "frame-c1");
  EXPECT_TRUE(queried_.empty()) << "no frame is read before the card asks";
  const std::optional<ai::AiNoteGenerationImage> image = runTask(candidates[0].readImage());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mimeType(), "image/png");
  EXPECT_EQ(queried_, std::vector<std::string>{"frame-c1"});
}

TEST_F(AiNoteInputs, OnlyFramesWithinTheLimitsAreHandedOn) {
  const struct {
    const char* name;
    AutotrackingRepresentativeFrame frame;
    std::optional<std::string> type;
  } cases[] = {
      {"captured at the window start", {AutotrackingRepresentativeFrameStatus::available, png(640, 400), at(9), 640, 400},
       "image/png"},
      {"captured at the window end", {AutotrackingRepresentativeFrameStatus::available, png(640, 400), at(9, 30), 640, 400},
       std::nullopt},
      {"captured before the window", {AutotrackingRepresentativeFrameStatus::available, png(640, 400), at(9) - 1us, 640, 400},
       std::nullopt},
      {"4000 x 4000", {AutotrackingRepresentativeFrameStatus::available, png(4000, 4000), at(9, 1), 4000, 4000},
       "image/png"},
      {"4096 x 4096", {AutotrackingRepresentativeFrameStatus::available, png(4096, 4096), at(9, 1), 4096, 4096},
       std::nullopt},
      {"4097 wide", {AutotrackingRepresentativeFrameStatus::available, png(4097, 10), at(9, 1), 4097, 10}, std::nullopt},
      {"zero high", {AutotrackingRepresentativeFrameStatus::available, png(10, 10), at(9, 1), 10, 0}, std::nullopt},
      {"8,388,608 bytes", {AutotrackingRepresentativeFrameStatus::available, jpeg(8'388'608), at(9, 1), 640, 400},
       "image/jpeg"},
      {"8,388,609 bytes", {AutotrackingRepresentativeFrameStatus::available, jpeg(8'388'609), at(9, 1), 640, 400},
       std::nullopt},
      {"a PNG of zero width", {AutotrackingRepresentativeFrameStatus::available, png(0, 400), at(9, 1), 640, 400},
       std::nullopt},
      {"a JPEG without its trailer",
       {AutotrackingRepresentativeFrameStatus::available, jpeg(64).substr(0, 62), at(9, 1), 640, 400}, std::nullopt},
      {"a GIF", {AutotrackingRepresentativeFrameStatus::available, "GIF89a" + std::string(40, '\x01'), at(9, 1), 640, 400},
       std::nullopt},
      {"no bytes", {AutotrackingRepresentativeFrameStatus::available, "", at(9, 1), 640, 400}, std::nullopt},
      {"unavailable", {AutotrackingRepresentativeFrameStatus::unavailable, png(640, 400), at(9, 1), 640, 400},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frame_ = c.frame;
    const std::vector<ai::AiNoteEpochScreenshotCandidate> candidates = runTask(inputs().readScreenshotCandidates());
    ASSERT_FALSE(candidates.empty());
    const std::optional<ai::AiNoteGenerationImage> image = runTask(candidates[0].readImage());
    EXPECT_EQ(image.has_value(), c.type.has_value());
    if (image) {
      EXPECT_EQ(image->mimeType(), *c.type);
      EXPECT_EQ(image->bytes(), c.frame.bytes);
    }
  }
}

TEST_F(AiNoteInputs, ContentDecidesTheType) {
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> type;
  } cases[] = {
      {"PNG", png(1, 1), "image/png"},
      {"PNG of zero height", png(1, 0), std::nullopt},
      {"PNG signature only", png(1, 1).substr(0, 23), std::nullopt},
      {"JPEG", jpeg(4), "image/jpeg"},
      {"three bytes", std::string("\xFF\xD8\xD9", 3), std::nullopt},
      {"JPEG start, no end", jpeg(10).substr(0, 9), std::nullopt},
      {"GIF", "GIF87a\x01\x02", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TimelineAiNoteInputs::aiNoteScreenshotMimeType(c.bytes), c.type) << c.name;
}

TEST_F(AiNoteInputs, ReadersRefuseOnceTheEntryMovedOn) {
  const TimelineAiNoteInputs built = inputs();
  const std::vector<ai::AiNoteEpochScreenshotCandidate> candidates = runTask(built.readScreenshotCandidates());
  ASSERT_FALSE(candidates.empty());

  profileCurrent_ = false;
  EXPECT_TRUE(unavailable([&] { runTask(built.readScreenshotCandidates()); })) << "another AI profile";
  EXPECT_TRUE(unavailable([&] { runTask(candidates[0].readImage()); }));
  EXPECT_NO_THROW(runTask(built.readSuggestionActivity())) << "the activity reader does not check the profile";
  profileCurrent_ = true;

  controller_->clearSelection();
  EXPECT_TRUE(unavailable([&] { runTask(built.readScreenshotCandidates()); }));
  EXPECT_TRUE(unavailable([&] { runTask(built.readSuggestionActivity()); }));
  EXPECT_TRUE(unavailable([&] { runTask(candidates[0].readImage()); }));
  EXPECT_TRUE(queried_.empty()) << "a stale read never reaches the frame";
}

TEST_F(AiNoteInputs, TheSelectionCheckFailsAfterTheTimesWereEdited) {
  const TimelineAiNoteInputs built = inputs();
  EXPECT_TRUE(built.selectionCheck());

  const ProductionTimelineSpan span = *controller_->singleSelected();
  ProductionTimelineInspectorDraft edited;
  edited.sourceId = span.id;
  edited.start = at(9, 5);
  edited.end = span.end;
  edited.title = span.title;
  edited.dirtyFields = {ProductionTimelineInspectorField::start};
  controller_->setInspectorDraft(edited);
  EXPECT_FALSE(built.selectionCheck()) << "the start changed in the time editor";
  EXPECT_TRUE(inputs().selectionCheck()) << "a card built for the new times applies";

  const TimelineAiNoteInputs rebuilt = inputs();
  saving_ = true;
  EXPECT_FALSE(rebuilt.selectionCheck());
  saving_ = false;
  panelShown_ = false;
  EXPECT_FALSE(rebuilt.selectionCheck());
  panelShown_ = true;
  profileId_.reset();
  EXPECT_FALSE(inputs().selectionCheck()) << "no AI note profile";
}

TEST_F(AiNoteInputs, AnEpochReadsItsAcceptedFrameWithoutAnActivityReader) {
  const ProductionTimelineSpan& epoch = spanAt(at(11), ProductionTimelineSpanKind::epoch);
  controller_->selectSingle(epoch.id);
  const TimelineAiNoteInputs built = inputs();
  const ai::AiNoteEpochNoteTarget target = built.target();
  EXPECT_EQ(target.kind, ai::AiNoteEpochNoteTargetKind::epoch);
  EXPECT_FALSE(target.readSuggestionActivity);
  EXPECT_TRUE(unavailable([&] { runTask(built.readSuggestionActivity()); }));
  const std::vector<ai::AiNoteEpochScreenshotCandidate> candidates = runTask(built.readScreenshotCandidates());
  ASSERT_EQ(candidates.size(), 1u);
  const std::optional<ai::AiNoteGenerationImage> image = runTask(candidates[0].readImage());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mimeType(), "image/jpeg");
  EXPECT_EQ(acceptedQueried_, std::vector<std::string>{"frame-a1"});
  EXPECT_TRUE(queried_.empty()) << "accepted evidence is read without today's review rules";
}

}  // namespace
}  // namespace qv
