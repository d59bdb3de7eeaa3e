// The X11 sources' failures: a fixed code after a text that says which
// source failed, "X11 foreground read failed: x-display-unavailable".
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace qv::tracking {

class X11CodedError : public std::runtime_error {
 public:
  X11CodedError(const std::string& prefix, std::string code) : std::runtime_error(prefix + code), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

}  // namespace qv::tracking
