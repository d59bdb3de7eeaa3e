// Groups activity spans into derived sessions: work on one subject (or a small
// cluster of related subjects), breaks, private and uncertain time, each with
// why it started and ended and how its spans were merged. Pure: the same spans
// and boundary overrides always give the same sessions with the same ids.
// Unknown-kind and excluded spans join no session; every other span joins
// exactly one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/time/instant.h"
#include "tracking_contracts/enum_names.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_contracts/projection_records.h"
#include "tracking_pipeline/projection/correction_overlay.h"
#include "tracking_pipeline/projection/raw_span_projector.h"

namespace qv::tracking {

inline constexpr std::string_view kRawSessionizationRulesetVersion = "raw_sessionization.v6";

enum class RawSpanClusterMode { singleObject, relatedObjects, toolchain };
template <>
struct EnumNames<RawSpanClusterMode> {
  static constexpr std::string_view typeName = "RawSpanClusterMode";
  static constexpr std::array<std::string_view, 3> names = {"singleObject", "relatedObjects", "toolchain"};
};

struct RawSpanSessionizerConfig {
  RawSpanClusterMode clusterMode = RawSpanClusterMode::relatedObjects;
  Duration shortForegroundFlipThreshold = std::chrono::seconds(60);
  Duration focusClusterTotalThreshold = std::chrono::seconds(1800);
  std::int64_t focusClusterMaxSpans = 120;
  std::int64_t workClusterMaxContexts = 16;

  // ArgumentError for a value outside its range.
  void validate() const;
  // {"clusterMode", "shortForegroundFlipSeconds", "focusClusterTotalSeconds",
  //  "focusClusterMaxSpans", "workClusterMaxContexts"}.
  Json toJson() const;

  bool operator==(const RawSpanSessionizerConfig&) const = default;
};

class RawSpanSessionizer {
 public:
  explicit RawSpanSessionizer(RawSpanSessionizerConfig config);

  const RawSpanSessionizerConfig& config() const { return config_; }

  // Spans in any order; sessions in the order they were closed.
  std::vector<DerivedActivitySession> project(const std::vector<RawActivitySpan>& spans,
                                              const SessionBoundaryOverrides& overrides = {}) const;

 private:
  RawSpanSessionizerConfig config_;
};

}  // namespace qv::tracking
