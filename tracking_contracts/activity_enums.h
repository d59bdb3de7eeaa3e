// The small enumerations that raw events and spans share.
#pragma once

#include "tracking_contracts/enum_names.h"

namespace qv::tracking {

enum class SuggestionPolicy { normal, neverSuggest, localOnly };
template <>
struct EnumNames<SuggestionPolicy> {
  static constexpr std::string_view typeName = "SuggestionPolicy";
  static constexpr std::array<std::string_view, 3> names = {"normal", "neverSuggest", "localOnly"};
};

// "windowRedacted": title and URL both redacted.
enum class RedactionPolicyApplied { none, titleRedacted, urlRedacted, windowRedacted };
template <>
struct EnumNames<RedactionPolicyApplied> {
  static constexpr std::string_view typeName = "RedactionPolicyApplied";
  static constexpr std::array<std::string_view, 4> names = {"none", "titleRedacted", "urlRedacted",
                                                            "windowRedacted"};
};

// `private_`: "private" is a C++ keyword.
enum class RawActivityKind { foreground, idle, locked, system, private_, cue, unknown };
template <>
struct EnumNames<RawActivityKind> {
  static constexpr std::string_view typeName = "RawActivityKind";
  static constexpr std::array<std::string_view, 7> names = {"foreground", "idle", "locked", "system",
                                                            "private",    "cue",  "unknown"};
};

}  // namespace qv::tracking
