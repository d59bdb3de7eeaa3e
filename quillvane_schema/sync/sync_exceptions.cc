#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::schema {

NamedException::NamedException(std::string_view className, std::string message)
    : std::runtime_error(std::string(className) + "(" + message + ")"),
      message_(std::move(message)) {}

}  // namespace qv::schema
