// The JSON rules by which the configuration assets combine: a deep merge in
// which the override wins key by key (objects merge, everything else, arrays
// included, replaces), and the removal of top-level "...Debug" keys. Member
// order is kept, so the merged object reads as its sources were written.
#pragma once

#include <nlohmann/json.hpp>

namespace qv {

using ConfigJson = nlohmann::ordered_json;

// A new object: base's members in base's order, each replaced or deep-merged
// by override's member of the same key, then override's new keys appended.
// Both must be JSON objects (AppConfigTypeError otherwise); neither changes.
ConfigJson deepMerge(const ConfigJson& base, const ConfigJson& override);

// A new object without the top-level members whose key ends in "Debug"
// (case-sensitive); nested objects are copied unchanged.
ConfigJson normalizeDebugOverrides(const ConfigJson& object);

}  // namespace qv
