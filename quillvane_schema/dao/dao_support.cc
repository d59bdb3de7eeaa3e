#include "quillvane_schema/dao/dao_support.h"

namespace qv::schema {

std::string unreadableRowWarning(const UnreadableRowError& error) {
  return std::string("Skipped a stored row that cannot be read. ") + error.what();
}

}  // namespace qv::schema
