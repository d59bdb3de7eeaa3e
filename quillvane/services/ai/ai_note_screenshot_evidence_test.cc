#include "quillvane/services/ai/ai_note_screenshot_evidence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/ai/testing/ai_note_test_images.h"
#include "testing/frames/test_frames.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
const Instant kStart = Instant::fromSeconds(1'741'078'800);  // 2025-03-04T09:00:00Z

Instant at(std::chrono::seconds offset) { return kStart + offset; }

// Eligible screenshots of distinct activities, `count` of them spread evenly
// over `range`.
std::vector<AiNoteEligibleScreenshot> spread(std::chrono::seconds range, int count) {
  std::vector<AiNoteEligibleScreenshot> eligible;
  const auto step = range / count;
  for (int i = 0; i < count; ++i) {
    AiNoteEpochScreenshotCandidate candidate;
    candidate.activityId = "a" + std::to_string(i);
    candidate.start = at(step * i);
    candidate.end = at(step * (i + 1));
    eligible.push_back({candidate, candidate.start, candidate.end});
  }
  return eligible;
}

std::vector<std::string> idsOf(const std::vector<AiNoteEligibleScreenshot>& chosen) {
  std::vector<std::string> ids;
  for (const auto& c : chosen) ids.push_back(c.candidate.activityId);
  return ids;
}

TEST(AiNoteScreenshots, SamplingTakesOnePerStartedFiveMinutesBetweenThreeAndTwelve) {
  struct Case {
    std::chrono::seconds range;
    int eligible;
    std::size_t samples;
  };
  for (const Case& c : std::vector<Case>{{4min, 10, 3}, {61min, 20, 12}, {61min, 5, 5}, {15min, 30, 3},
                                         {15min + 1s, 30, 4}}) {
    const auto chosen = AiNoteScreenshotEvidence::sampleScreenshotCandidates(spread(c.range, c.eligible),
                                                                             at(c.range), kStart);
    EXPECT_EQ(chosen.size(), c.samples) << c.range.count() << " s, " << c.eligible << " eligible";
    for (std::size_t i = 1; i < chosen.size(); ++i) EXPECT_LT(chosen[i - 1].clippedStart, chosen[i].clippedStart);
  }
  // 4 minutes, 24 s each: aims at 40 s, 120 s, 200 s meet the midpoints
  // 36 s, 108 s (a tie with 132 s: the earlier wins) and 204 s.
  EXPECT_EQ(idsOf(AiNoteScreenshotEvidence::sampleScreenshotCandidates(spread(4min, 10), at(4min), kStart)),
            (std::vector<std::string>{"a1", "a4", "a8"}));
}

TEST(AiNoteScreenshots, SamplingChoosesAnActivityOnce) {
  std::vector<AiNoteEligibleScreenshot> eligible = spread(30min, 2);
  eligible[1].candidate.activityId = eligible[0].candidate.activityId;
  EXPECT_EQ(AiNoteScreenshotEvidence::sampleScreenshotCandidates(eligible, at(30min), kStart).size(), 1u);
  EXPECT_TRUE(AiNoteScreenshotEvidence::sampleScreenshotCandidates({}, at(30min), kStart).empty());
}

TEST(AiNoteScreenshots, OnlyWellFormedImagesOfSaneSizeAreSupported) {
  std::string bad_signature = test::realPng(32, 32);
  bad_signature[1] = 'Q';
  std::string no_end = qv::test::realJpeg(32, 32);
  no_end.resize(no_end.size() - 2);
  struct Case {
    std::string name;
    AiNoteGenerationImage image;
    bool supported;
  };
  const std::vector<Case> cases = {
      {"real PNG", {test::realPng(640, 400), "image/png"}, true},
      {"real JPEG", {qv::test::realJpeg(640, 400), "image/jpeg"}, true},
      {"PNG of 4096 × 3906 (16 MP less a little)", {test::realPng(4096, 3906), "image/png"}, true},
      {"PNG with a wrong signature", {bad_signature, "image/png"}, false},
      {"JPEG without its end marker", {no_end, "image/jpeg"}, false},
      {"JPEG 4097 px wide", {qv::test::realJpeg(4097, 8), "image/jpeg"}, false},
      {"PNG 4097 px high", {test::realPng(8, 4097), "image/png"}, false},
      {"JPEG of 4000 × 4001 (above 16 MP)", {qv::test::realJpeg(4000, 4001), "image/jpeg"}, false},
      {"JPEG announcing 20000 × 20000", {qv::test::jpegAnnouncing(20000, 20000), "image/jpeg"}, false},
      {"PNG claiming 100000 × 100000", {qv::test::pngClaiming(100000, 100000), "image/png"}, false},
      {"PNG header over truncated data", {test::realPng(64, 64).substr(0, 60), "image/png"}, false},
      {"JPEG bytes called PNG", {qv::test::realJpeg(32, 32), "image/png"}, false},
      {"PNG bytes called JPEG", {test::realPng(32, 32), "image/jpeg"}, false},
      {"a type that is not sent", {test::realPng(32, 32), "image/webp"}, false},
      {"empty", {"", "image/png"}, false},
      {"above 8 MiB", {test::jpegOfSize(8 * kMiB + 1), "image/jpeg"}, false},
      {"exactly 8 MiB", {test::jpegOfSize(8 * kMiB), "image/jpeg"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runTask(AiNoteScreenshotEvidence::isSupportedScreenshot(c.image)), c.supported) << c.name;
  }
}

// Activities and their candidates as a host hands them over; counts which
// pictures were read.
struct Host {
  std::vector<AiNoteEpochActivity> activities;
  std::vector<AiNoteEpochScreenshotCandidate> candidates;
  std::shared_ptr<std::vector<std::string>> reads = std::make_shared<std::vector<std::string>>();

  void add(std::string id, std::chrono::seconds from, std::chrono::seconds to,
           std::optional<AiNoteGenerationImage> image, std::optional<std::string> key = std::nullopt,
           std::string title = "Editing the plan") {
    activities.push_back({id, at(from), at(to), title, false, false});
    AiNoteEpochScreenshotCandidate candidate{id, at(from), at(to), std::move(key), {}};
    candidate.readImage = [reads = reads, id, image]() -> Task<std::optional<AiNoteGenerationImage>> {
      return [](std::shared_ptr<std::vector<std::string>> reads, std::string id,
                std::optional<AiNoteGenerationImage> image) -> Task<std::optional<AiNoteGenerationImage>> {
        reads->push_back(id);
        co_return image;
      }(reads, id, image);
    };
    candidates.push_back(std::move(candidate));
  }

  AiNoteScreenshotContext read(std::chrono::seconds from, std::chrono::seconds to) {
    AiNoteEpochNoteRequest request;
    request.target.start = at(from);
    request.target.end = at(to);
    auto candidates_copy = candidates;
    request.target.readScreenshotCandidates = [candidates_copy]() -> Task<std::vector<AiNoteEpochScreenshotCandidate>> {
      return [](std::vector<AiNoteEpochScreenshotCandidate> c) -> Task<std::vector<AiNoteEpochScreenshotCandidate>> {
        co_return c;
      }(candidates_copy);
    };
    request.isCurrent = [] { return true; };
    return runTask(AiNoteScreenshotEvidence::readScreenshotContext(activities, AiNoteGenerationCancellation(),
                                                                   std::move(request), [] {}));
  }
};

AiNoteGenerationImage png() { return {test::realPng(64, 64), "image/png"}; }

TEST(AiNoteScreenshots, PicturesOfUnusableActivitiesOrRepeatedKeysAreNeverRead) {
  Host host;
  host.add("hidden", 0s, 60s, png());
  host.activities.back().titleHidden = true;
  host.add("protected", 60s, 120s, png());
  host.activities.back().privacyProtected = true;
  host.add("untitled", 120s, 180s, png(), std::nullopt, "   ");
  host.add("first", 180s, 240s, png(), "frame-1");
  host.add("same picture", 240s, 300s, png(), "frame-1");
  host.add("outside", 4000s, 4100s, png(), "frame-2");
  // Its activity lies in the range, its picture's times do not.
  host.activities.back().startAt = at(0s);
  host.activities.back().endAt = at(600s);
  host.add("same as outside", 300s, 360s, png(), "frame-2");
  host.add("partly inside", 500s, 700s, png());

  const AiNoteScreenshotContext context = host.read(0s, 600s);
  EXPECT_EQ(*host.reads, (std::vector<std::string>{"first", "partly inside"}));
  ASSERT_EQ(context.images.size(), 2u);
  ASSERT_EQ(context.ranges.size(), 2u);
  EXPECT_EQ(context.ranges[1], std::make_pair(at(500s), at(600s))) << "clipped to the range";
}

TEST(AiNoteScreenshots, BadPicturesAreLeftOutAndTheNextSampleIsStillTried) {
  std::string bad_signature = test::realPng(32, 32);
  bad_signature[0] = 0;
  std::string no_end = qv::test::realJpeg(32, 32);
  no_end.resize(no_end.size() - 2);
  Host host;
  // One per five minutes, so every one of them is sampled.
  host.add("bad png", 0s, 300s, AiNoteGenerationImage(bad_signature, "image/png"));
  host.add("no end", 300s, 600s, AiNoteGenerationImage(no_end, "image/jpeg"));
  host.add("wide", 600s, 900s, AiNoteGenerationImage(qv::test::realJpeg(4097, 8), "image/jpeg"));
  host.add("big", 900s, 1200s, AiNoteGenerationImage(qv::test::realJpeg(4000, 4001), "image/jpeg"));
  host.add("none", 1200s, 1500s, std::nullopt);
  host.add("good", 1500s, 1800s, png());

  const AiNoteScreenshotContext context = host.read(0s, 1800s);
  EXPECT_EQ(host.reads->size(), 6u);
  ASSERT_EQ(context.images.size(), 1u);
  EXPECT_EQ(context.ranges[0], std::make_pair(at(1500s), at(1800s)));
}

TEST(AiNoteScreenshots, TheTotalBoundSkipsAPictureButKeepsALaterSmallerOne) {
  Host host;
  for (int i = 0; i < 3; ++i) {
    host.add("three-" + std::to_string(i), std::chrono::seconds(i * 300), std::chrono::seconds(i * 300 + 300),
             AiNoteGenerationImage(test::jpegOfSize(3 * kMiB), "image/jpeg"));
  }
  host.add("one", 900s, 1200s, AiNoteGenerationImage(test::jpegOfSize(1 * kMiB), "image/jpeg"));
  const AiNoteScreenshotContext context = host.read(0s, 1200s);
  ASSERT_EQ(context.images.size(), 3u);
  EXPECT_EQ(context.images[0].bytes().size(), 3 * kMiB);
  EXPECT_EQ(context.images[1].bytes().size(), 3 * kMiB);
  EXPECT_EQ(context.images[2].bytes().size(), 1 * kMiB);
  EXPECT_EQ(context.ranges[2], std::make_pair(at(900s), at(1200s)));
}

TEST(AiNoteScreenshots, AFailingCandidateReaderEndsTheRequestAndAFailingPictureOnlyDropsItself) {
  Host host;
  host.add("broken", 0s, 60s, png());
  host.candidates[0].readImage = []() -> Task<std::optional<AiNoteGenerationImage>> {
    throw std::runtime_error("frame cache gone");
  };
  host.add("good", 60s, 120s, png());
  EXPECT_EQ(host.read(0s, 120s).images.size(), 1u);

  AiNoteEpochNoteRequest request;
  request.target.start = at(0s);
  request.target.end = at(60s);
  request.target.readScreenshotCandidates = []() -> Task<std::vector<AiNoteEpochScreenshotCandidate>> {
    throw std::runtime_error("selection moved");
  };
  int checks = 0;
  try {
    runTask(AiNoteScreenshotEvidence::readScreenshotContext(host.activities, AiNoteGenerationCancellation(), request,
                                                            [&checks] { ++checks; }));
    ADD_FAILURE() << "a failed candidate reader must end the request";
  } catch (const AiNoteEpochNoteGenerationException& e) {
    EXPECT_EQ(e.failure(), AiNoteEpochNoteGenerationFailure::contextUnavailable);
  }
  EXPECT_EQ(checks, 1) << "the step check runs before the failure";
}

}  // namespace
}  // namespace qv::ai
