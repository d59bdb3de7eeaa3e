// The failures of moving a profile's preferences in and out of the live store.
// Each message is the full sentence the user or the log sees.
#pragma once

#include <stdexcept>
#include <string>

namespace qv {

inline constexpr char kActiveProfileChanged[] = "The active profile changed.";
inline constexpr char kHydrationWriteFailed[] = "Profile preference hydration write failed.";
inline constexpr char kPreferenceRemovalFailed[] = "Profile preference removal failed.";
inline constexpr char kDeviceConfigurationNotInitialized[] = "Device app configuration is not initialized.";
inline constexpr char kInvalidPreferenceSnapshot[] = "Invalid profile preference snapshot.";

// An operation that is not possible in the current state; the message is one
// of the sentences above.
class ProfilePreferenceStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A snapshot file that is JSON but not one object.
class ProfilePreferenceFormatError : public std::runtime_error {
 public:
  ProfilePreferenceFormatError() : std::runtime_error(kInvalidPreferenceSnapshot) {}
};

}  // namespace qv
