// The autotracking review presets the configuration carries. Until the
// autotracking engine brings its tuning type, this holds the "autotracking"
// object of the assets as read (none for the built-in defaults) and checks
// only its outer shape: "reviewPresets" is an object with exactly the presets
// precise, balanced and flow, each an object. The engine's reader replaces it.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>

#include "quillvane/config/config_json.h"

namespace qv {

// A malformed "autotracking" object; the message names the offending member.
class AutotrackingPresetFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class QuillvaneAutotrackingPresetConfiguration {
 public:
  // The built-in presets; the same object on every call.
  static std::shared_ptr<const QuillvaneAutotrackingPresetConfiguration> defaults();
  // Throws AutotrackingPresetFormatError for a malformed object.
  static std::shared_ptr<const QuillvaneAutotrackingPresetConfiguration> fromJson(const ConfigJson& map);

  bool isDefault() const { return !configured_.has_value(); }
  // The configured object; none for the built-in defaults.
  const std::optional<ConfigJson>& configured() const { return configured_; }

 private:
  explicit QuillvaneAutotrackingPresetConfiguration(std::optional<ConfigJson> configured)
      : configured_(std::move(configured)) {}

  std::optional<ConfigJson> configured_;
};

}  // namespace qv
