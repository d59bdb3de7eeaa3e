#include "quillvane/local_meta_db/wrap_cursor_dao.h"

#include <string>

namespace qv {

Task<void> WrapCursorDao::clearScope() {
  std::string sql = "DELETE FROM wrap_cursors WHERE scope = ?";
  sqlite::Args args{std::string("personal")};
  co_await database_.remove(std::move(sql), std::move(args));
}

}  // namespace qv
