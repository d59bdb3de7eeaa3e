#include "quillvane/services/ai/ai_note_screenshot_evidence.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/async/background.h"
#include "base/image/jpeg_header.h"
#include "tracking_contracts/white_space.h"

namespace qv::ai {

namespace {

constexpr unsigned char kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

using Size = std::pair<std::int64_t, std::int64_t>;

bool hasPngSignature(const std::string& bytes) {
  return bytes.size() >= 8 && std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin(),
                                         [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
}

bool hasJpegMarkers(const std::string& bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const std::size_t n = bytes.size();
  return n >= 4 && at(0) == 0xFF && at(1) == 0xD8 && at(n - 2) == 0xFF && at(n - 1) == 0xD9;
}

// The IHDR chunk right after the signature, as every PNG has it.
std::optional<Size> pngHeaderSize(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(12, 4, "IHDR") != 0) return std::nullopt;
  const auto word = [&](std::size_t at) {
    std::int64_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return Size{word(16), word(20)};
}

bool withinLimits(const Size& size) {
  const auto [width, height] = size;
  return width >= 1 && width <= kAiNoteScreenshotMaxSide && height >= 1 && height <= kAiNoteScreenshotMaxSide &&
         width * height <= kAiNoteScreenshotMaxPixels;
}

struct Announced {
  Size expected;
  bool matches = true;
  // The lowest row the decoder filled so far: a cut-off image stops short.
  std::int64_t decodedRows = 0;
};

void onSizePrepared(GdkPixbufLoader*, gint width, gint height, gpointer data) {
  auto* announced = static_cast<Announced*>(data);
  if (Size{width, height} != announced->expected) announced->matches = false;
}

void onAreaUpdated(GdkPixbufLoader*, gint, gint y, gint, gint height, gpointer data) {
  auto* announced = static_cast<Announced*>(data);
  announced->decodedRows = std::max<std::int64_t>(announced->decodedRows, std::int64_t{y} + height);
}

// Off the loop: the first frame of the image through the type's own decoder;
// true when it decodes whole to the announced size. Every decoder object is
// released before this returns.
bool decodesToSize(const std::string& bytes, const std::string& mimeType, Size expected) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(mimeType.c_str(), &error);
  if (loader == nullptr) {
    g_clear_error(&error);
    return false;
  }
  Announced announced{expected};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &announced);
  g_signal_connect(loader, "area-updated", G_CALLBACK(onAreaUpdated), &announced);
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                               &error);
  g_clear_error(&error);
  const bool closed = gdk_pixbuf_loader_close(loader, &error);
  g_clear_error(&error);
  bool decoded = false;
  if (written && closed && announced.matches && announced.decodedRows == expected.second) {
    GdkPixbuf* frame = gdk_pixbuf_loader_get_pixbuf(loader);
    decoded = frame != nullptr && gdk_pixbuf_get_width(frame) == expected.first &&
              gdk_pixbuf_get_height(frame) == expected.second;
  }
  g_signal_handlers_disconnect_by_data(loader, &announced);
  g_object_unref(loader);
  return decoded;
}

bool overlaps(Instant start, Instant end, Instant rangeStart, Instant rangeEnd) {
  return start < end && start < rangeEnd && rangeStart < end;
}

bool isCancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AiNoteGenerationCancelledException&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::int64_t roundedHalfAway(std::int64_t numerator, std::int64_t denominator) {
  const std::int64_t quotient = numerator / denominator;
  const std::int64_t remainder = numerator % denominator;
  return 2 * remainder >= denominator ? quotient + 1 : quotient;
}

}  // namespace

std::vector<AiNoteEligibleScreenshot> AiNoteScreenshotEvidence::eligibleCandidates(
    const std::vector<AiNoteEpochActivity>& activities, std::vector<AiNoteEpochScreenshotCandidate> candidates,
    Instant rangeStart, Instant rangeEnd) {
  std::set<std::string> qualifying;
  for (const AiNoteEpochActivity& a : activities) {
    if (a.titleHidden || a.privacyProtected || tracking::trimWhiteSpace(a.displayTitle).empty()) continue;
    if (a.startAt < rangeEnd && rangeStart < a.endAt) qualifying.insert(a.id);
  }
  std::set<std::string> seen_keys;
  std::vector<AiNoteEligibleScreenshot> eligible;
  for (AiNoteEpochScreenshotCandidate& candidate : candidates) {
    if (!qualifying.contains(candidate.activityId)) continue;
    const std::string key = candidate.screenshotKey.value_or(candidate.activityId);
    if (!seen_keys.insert(key).second) continue;
    if (!overlaps(candidate.start, candidate.end, rangeStart, rangeEnd)) continue;
    const Instant start = std::max(candidate.start, rangeStart);
    const Instant end = std::min(candidate.end, rangeEnd);
    eligible.push_back({std::move(candidate), start, end});
  }
  return eligible;
}

std::vector<AiNoteEligibleScreenshot> AiNoteScreenshotEvidence::sampleScreenshotCandidates(
    const std::vector<AiNoteEligibleScreenshot>& eligible, Instant rangeEnd, Instant rangeStart) {
  if (eligible.empty()) return {};
  const std::int64_t length = (rangeEnd - rangeStart).count();
  const std::int64_t steps = (length + kAiNoteScreenshotSamplingStepMicros - 1) / kAiNoteScreenshotSamplingStepMicros;
  std::size_t count = std::clamp<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(steps, 0)),
                                              kAiNoteScreenshotFewestSamples, kAiNoteScreenshotMostImages);
  count = std::min(count, eligible.size());

  std::vector<const AiNoteEligibleScreenshot*> ordered;
  for (const AiNoteEligibleScreenshot& e : eligible) ordered.push_back(&e);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->clippedStart < b->clippedStart; });

  std::set<std::string> chosen_activities;
  std::vector<const AiNoteEligibleScreenshot*> chosen;
  const auto n = static_cast<std::int64_t>(count);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t aim = rangeStart.micros() + roundedHalfAway((2 * i + 1) * length, 2 * n);
    const AiNoteEligibleScreenshot* best = nullptr;
    std::int64_t best_distance = 0;
    for (const AiNoteEligibleScreenshot* e : ordered) {
      if (chosen_activities.contains(e->candidate.activityId)) continue;
      const std::int64_t midpoint = e->clippedStart.micros() + (e->clippedEnd - e->clippedStart).count() / 2;
      const std::int64_t distance = midpoint > aim ? midpoint - aim : aim - midpoint;
      if (best == nullptr || distance < best_distance) {
        best = e;
        best_distance = distance;
      }
    }
    if (best == nullptr) continue;
    chosen_activities.insert(best->candidate.activityId);
    chosen.push_back(best);
  }
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const auto* a, const auto* b) { return a->clippedStart < b->clippedStart; });
  std::vector<AiNoteEligibleScreenshot> result;
  for (const AiNoteEligibleScreenshot* e : chosen) result.push_back(*e);
  return result;
}

Task<bool> AiNoteScreenshotEvidence::isSupportedScreenshot(AiNoteGenerationImage image) {
  const std::string& bytes = image.bytes();
  if (bytes.empty() || bytes.size() > kAiNoteScreenshotMaxBytes) co_return false;
  std::optional<Size> size;
  if (image.mimeType() == "image/png") {
    if (!hasPngSignature(bytes)) co_return false;
    size = pngHeaderSize(bytes);
  } else if (image.mimeType() == "image/jpeg") {
    if (!hasJpegMarkers(bytes)) co_return false;
    size = jpegFrameSize(bytes);
  } else {
    co_return false;
  }
  // Refused on what the header announces, before any decoder allocates for it.
  if (!size || !withinLimits(*size)) co_return false;
  const Size expected = *size;
  auto decode = [image = std::move(image), expected]() {
    return decodesToSize(image.bytes(), image.mimeType(), expected);
  };
  co_return co_await runInBackground(std::move(decode));
}

Task<AiNoteScreenshotContext> AiNoteScreenshotEvidence::readScreenshotContext(
    std::vector<AiNoteEpochActivity> activities, AiNoteGenerationCancellation cancellation,
    AiNoteEpochNoteRequest request, RequireCurrent requireCurrent) {
  const AiNoteEpochNoteTarget& target = request.target;
  if (!target.readScreenshotCandidates) co_return AiNoteScreenshotContext{};
  std::vector<AiNoteEpochScreenshotCandidate> candidates;
  std::exception_ptr failure;
  try {
    candidates = co_await unlessCancelled(target.readScreenshotCandidates(), cancellation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (isCancellation(failure)) std::rethrow_exception(failure);
    requireCurrent();
    throw AiNoteEpochNoteGenerationException(AiNoteEpochNoteGenerationFailure::contextUnavailable);
  }
  requireCurrent();

  const std::vector<AiNoteEligibleScreenshot> samples = sampleScreenshotCandidates(
      eligibleCandidates(activities, std::move(candidates), target.start, target.end), target.end, target.start);
  AiNoteScreenshotContext context;
  std::size_t total = 0;
  for (const AiNoteEligibleScreenshot& sample : samples) {
    requireCurrent();
    std::optional<AiNoteGenerationImage> image;
    std::exception_ptr read_failure;
    try {
      image = co_await unlessCancelled(sample.candidate.readImage(), cancellation);
    } catch (...) {
      read_failure = std::current_exception();
    }
    if (read_failure) {
      if (isCancellation(read_failure)) std::rethrow_exception(read_failure);
      requireCurrent();
      continue;
    }
    requireCurrent();
    if (!image) continue;
    const bool supported = co_await unlessCancelled(isSupportedScreenshot(*image), cancellation);
    if (!supported) continue;
    requireCurrent();
    const std::size_t size = image->bytes().size();
    if (total + size > kAiNoteScreenshotMaxTotalBytes) continue;
    context.images.push_back(std::move(*image));
    context.ranges.emplace_back(sample.clippedStart, sample.clippedEnd);
    if (context.images.size() == kAiNoteScreenshotMostImages) break;
    total += size;
  }
  co_return context;
}

}  // namespace qv::ai
