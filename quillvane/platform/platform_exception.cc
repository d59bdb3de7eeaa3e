#include "quillvane/platform/platform_exception.h"

#include <utility>

namespace qv::platform {

PlatformException::PlatformException(std::string code, std::string message, engine::Value details)
    : std::runtime_error("PlatformException(" + code + ", " + message + ")"),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

}  // namespace qv::platform
