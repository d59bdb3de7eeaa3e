// A platform channel call that the plugin answered with an error. The code is
// the plugin's stable machine code ("KeyringLocked", "TrayUnavailable", ...);
// the message is its sentence; details are whatever the plugin attached.
#pragma once

#include <stdexcept>
#include <string>

#include "engine/channel.h"

namespace qv::platform {

class PlatformException : public std::runtime_error {
 public:
  PlatformException(std::string code, std::string message, engine::Value details = nullptr);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const engine::Value& details() const { return details_; }

 private:
  std::string code_;
  std::string message_;
  engine::Value details_;
};

// The code of the PlatformException raised when a plugin answer cannot be read.
inline constexpr char kInvalidResult[] = "InvalidResult";

}  // namespace qv::platform
