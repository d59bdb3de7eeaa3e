// ScreenshotEvidence: twelve 4000 × 4000 screenshots (JPEG and PNG, each
// below the 8 MiB bound) offered with a note request, selected and checked
// through readScreenshotContext on the GLib loop, as the note card runs it.
// Counters: "decode_ms", the wall time of checking the twelve images one
// after another; "longest_loop_stall_ms", the longest stretch the loop went
// without a turn meanwhile; "stall_ratio", the second over the first (the
// decode runs off the loop, so it should stay far below 1). Both halves run
// in the same process, on the same images, under the same conditions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/ai/ai_note_screenshot_evidence.h"
#include "quillvane/services/ai/testing/ai_note_test_images.h"
#include "testing/frames/test_frames.h"
#include "testing/loop_stall_watch.h"

namespace {

using namespace qv::ai;
using namespace std::chrono_literals;

const qv::Instant kStart = qv::Instant::fromSeconds(1'741'078'800);

std::vector<AiNoteGenerationImage> images() {
  std::vector<AiNoteGenerationImage> all;
  const std::string jpeg = qv::test::realJpeg(4000, 4000);
  const std::string png = test::realPng(4000, 4000);
  for (int i = 0; i < 12; ++i) all.emplace_back(i % 2 == 0 ? jpeg : png, i % 2 == 0 ? "image/jpeg" : "image/png");
  return all;
}

AiNoteEpochNoteRequest requestFor(const std::vector<AiNoteGenerationImage>& pictures,
                                  std::vector<AiNoteEpochActivity>& activities) {
  AiNoteEpochNoteRequest request;
  request.target.start = kStart;
  request.target.end = kStart + 1h;
  std::vector<AiNoteEpochScreenshotCandidate> candidates;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const qv::Instant from = kStart + std::chrono::minutes(5 * i);
    const std::string id = "a" + std::to_string(i);
    activities.push_back({id, from, from + 5min, "Design review", false, false});
    AiNoteEpochScreenshotCandidate candidate{id, from, from + 5min, id, {}};
    candidate.readImage = [image = pictures[i]]() -> qv::Task<std::optional<AiNoteGenerationImage>> {
      return [](AiNoteGenerationImage image) -> qv::Task<std::optional<AiNoteGenerationImage>> { co_return image; }(
                 image);
    };
    candidates.push_back(std::move(candidate));
  }
  request.target.readScreenshotCandidates = [candidates]() -> qv::Task<std::vector<AiNoteEpochScreenshotCandidate>> {
    return [](std::vector<AiNoteEpochScreenshotCandidate> c) -> qv::Task<std::vector<AiNoteEpochScreenshotCandidate>> {
      co_return c;
    }(candidates);
  };
  request.isCurrent = [] { return true; };
  return request;
}

void ScreenshotEvidence(benchmark::State& state) {
  const std::vector<AiNoteGenerationImage> pictures = images();
  double decode_ms = 0, stall_ms = 0, selected = 0;
  for (auto _ : state) {
    // The checks alone, back to back: what the selection waits for.
    const auto begin = std::chrono::steady_clock::now();
    for (const AiNoteGenerationImage& image : pictures) {
      if (!qv::runTask(AiNoteScreenshotEvidence::isSupportedScreenshot(image))) state.SkipWithError("refused");
    }
    decode_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();

    std::vector<AiNoteEpochActivity> activities;
    AiNoteEpochNoteRequest request = requestFor(pictures, activities);
    qv::testing::LoopStallWatch watch;
    const AiNoteScreenshotContext context = qv::runTask(AiNoteScreenshotEvidence::readScreenshotContext(
        activities, AiNoteGenerationCancellation(), std::move(request), [] {}));
    stall_ms = watch.longestMs();
    selected = static_cast<double>(context.images.size());
  }
  state.counters["decode_ms"] = decode_ms;
  state.counters["longest_loop_stall_ms"] = stall_ms;
  state.counters["stall_ratio"] = decode_ms > 0 ? stall_ms / decode_ms : 0;
  state.counters["images_attached"] = selected;
}

BENCHMARK(ScreenshotEvidence)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
