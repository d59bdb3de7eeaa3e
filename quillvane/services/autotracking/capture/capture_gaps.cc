#include "quillvane/services/autotracking/capture/capture_gaps.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/fs/atomic_file.h"
#include "base/time/iso8601.h"

namespace qv::autotracking {
namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 5> kReasonNames = {"profileChanged", "localDataReset", "failedPreflight",
                                                          "initializationFailed", "livenessLost"};

// Bounds a file that other code than ours may have written.
constexpr std::size_t kMaxCaptureGapsFileBytes = 64 * 1024 * 1024;

struct Unreadable {};

Instant instantMember(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) throw Unreadable{};
  try {
    return parseIso8601(found->get_ref<const std::string&>(), TimeZone::utc());
  } catch (const InvalidTimestampError&) {
    throw Unreadable{};
  }
}

AutotrackingCaptureGap gapFrom(const json& object) {
  AutotrackingCaptureGap gap;
  gap.startedAt = instantMember(object, "startedAt");
  const auto ended = object.find("endedAt");
  if (ended != object.end() && !ended->is_null()) gap.endedAt = instantMember(object, "endedAt");
  const auto reason = object.find("reason");
  if (reason == object.end() || !reason->is_string()) throw Unreadable{};
  const auto named = captureGapReasonNamed(reason->get_ref<const std::string&>());
  if (!named) throw Unreadable{};
  gap.reason = *named;
  return gap;
}

}  // namespace

std::string_view nameOf(AutotrackingCaptureGapReason reason) {
  return kReasonNames[static_cast<std::size_t>(reason)];
}

std::optional<AutotrackingCaptureGapReason> captureGapReasonNamed(std::string_view name) {
  for (std::size_t i = 0; i < kReasonNames.size(); ++i) {
    if (kReasonNames[i] == name) return static_cast<AutotrackingCaptureGapReason>(i);
  }
  return std::nullopt;
}

std::vector<AutotrackingCaptureGap> readCaptureGaps(const std::filesystem::path& file) {
  std::error_code missing;
  if (!std::filesystem::exists(file, missing)) return {};
  try {
    const json document = json::parse(readRegularFile(file, kMaxCaptureGapsFileBytes));
    if (!document.is_array()) return {};
    std::vector<AutotrackingCaptureGap> gaps;
    for (const json& element : document) {
      if (element.is_object()) gaps.push_back(gapFrom(element));
    }
    return gaps;
  } catch (const Unreadable&) {
    return {};
  } catch (const std::exception&) {
    return {};
  }
}

std::string encodeCaptureGaps(const std::vector<AutotrackingCaptureGap>& gaps) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const AutotrackingCaptureGap& gap : gaps) {
    nlohmann::ordered_json object;
    object["startedAt"] = formatIso8601Utc(gap.startedAt);
    if (gap.endedAt) object["endedAt"] = formatIso8601Utc(*gap.endedAt);
    object["reason"] = std::string(nameOf(gap.reason));
    array.push_back(std::move(object));
  }
  return array.dump();
}

void writeCaptureGaps(const std::filesystem::path& file, const std::vector<AutotrackingCaptureGap>& gaps) {
  std::filesystem::create_directories(file.parent_path());
  writeFileAtomically(file, encodeCaptureGaps(gaps));
}

}  // namespace qv::autotracking
