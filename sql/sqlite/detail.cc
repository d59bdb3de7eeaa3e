#include "sql/sqlite/detail.h"

#include <limits>
#include <variant>

#include "sql/sqlite/sqlite_error.h"

namespace qv::sqlite::detail {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

int checkedLength(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw SqliteError(SQLITE_TOOBIG, "string or blob too big");
  }
  return static_cast<int>(size);
}

}  // namespace

Handle::~Handle() { clearCache(); }

sqlite3* Handle::require() const {
  if (db == nullptr) throwClosed();
  return db;
}

std::optional<CachedStatement> Handle::takeCached(std::string_view sql) {
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->sql == sql) {
      CachedStatement entry = std::move(*it);
      cache.erase(it);
      return entry;
    }
  }
  return std::nullopt;
}

void Handle::giveBack(CachedStatement entry) {
  if (db == nullptr) {
    sqlite3_finalize(entry.statement);
    return;
  }
  cache.push_front(std::move(entry));
  if (cache.size() > kCacheSize) {
    sqlite3_finalize(cache.back().statement);
    cache.pop_back();
  }
}

void Handle::clearCache() {
  for (CachedStatement& entry : cache) sqlite3_finalize(entry.statement);
  cache.clear();
}

SqliteError errorFrom(sqlite3* db, int rc) {
  // The handle describes the most recent failure only when it matches rc.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    return SqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  }
  return SqliteError(rc, sqlite3_errstr(rc));
}

void throwError(sqlite3* db, int rc) { throw errorFrom(db, rc); }

const std::shared_ptr<Handle>& closedHandle() {
  static const auto handle = std::make_shared<Handle>();
  return handle;
}

void throwClosed() { throw SqliteError(SQLITE_MISUSE, "The database connection is closed."); }

void exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throwError(db, rc);
}

std::string quoteIdentifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

void bindValue(sqlite3_stmt* statement, int index, const qv::sql::Value& value) {
  int rc = std::visit(
      Overloaded{
          [&](std::monostate) { return sqlite3_bind_null(statement, index); },
          [&](std::int64_t v) { return sqlite3_bind_int64(statement, index, v); },
          [&](double v) { return sqlite3_bind_double(statement, index, v); },
          [&](const std::string& v) {
            return sqlite3_bind_text(statement, index, v.data(), checkedLength(v.size()),
                                     SQLITE_TRANSIENT);
          },
          // A null pointer would bind NULL; an empty blob stays a blob.
          [&](const qv::sql::Blob& v) {
            return v.empty() ? sqlite3_bind_zeroblob(statement, index, 0)
                             : sqlite3_bind_blob(statement, index, v.data(),
                                                 checkedLength(v.size()), SQLITE_TRANSIENT);
          },
      },
      value);
  if (rc != SQLITE_OK) throwError(sqlite3_db_handle(statement), rc);
}

qv::sql::Value readColumn(sqlite3_stmt* statement, int index) {
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(statement, index));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, index);
    case SQLITE_TEXT: {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
      int size = sqlite3_column_bytes(statement, index);
      if (text == nullptr && size > 0) throw SqliteError(SQLITE_NOMEM, "out of memory");
      return std::string(text == nullptr ? "" : text, static_cast<std::size_t>(size));
    }
    case SQLITE_BLOB: {
      auto data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
      int size = sqlite3_column_bytes(statement, index);
      if (data == nullptr && size > 0) throw SqliteError(SQLITE_NOMEM, "out of memory");
      return qv::sql::Blob(data, data + size);
    }
    default:
      return std::monostate{};
  }
}

qv::sql::Value readValue(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_value_int64(value));
    case SQLITE_FLOAT:
      return sqlite3_value_double(value);
    case SQLITE_TEXT: {
      auto text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      int size = sqlite3_value_bytes(value);
      if (text == nullptr && size > 0) throw SqliteError(SQLITE_NOMEM, "out of memory");
      return std::string(text == nullptr ? "" : text, static_cast<std::size_t>(size));
    }
    case SQLITE_BLOB: {
      auto data = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
      int size = sqlite3_value_bytes(value);
      if (data == nullptr && size > 0) throw SqliteError(SQLITE_NOMEM, "out of memory");
      return qv::sql::Blob(data, data + size);
    }
    default:
      return std::monostate{};
  }
}

void setResult(sqlite3_context* context, const qv::sql::Value& value) {
  std::visit(Overloaded{
                 [&](std::monostate) { sqlite3_result_null(context); },
                 [&](std::int64_t v) { sqlite3_result_int64(context, v); },
                 [&](double v) { sqlite3_result_double(context, v); },
                 [&](const std::string& v) {
                   sqlite3_result_text(context, v.data(), checkedLength(v.size()),
                                       SQLITE_TRANSIENT);
                 },
                 [&](const qv::sql::Blob& v) {
                   if (v.empty()) {
                     sqlite3_result_zeroblob(context, 0);
                   } else {
                     sqlite3_result_blob(context, v.data(), checkedLength(v.size()),
                                         SQLITE_TRANSIENT);
                   }
                 },
             },
             value);
}

}  // namespace qv::sqlite::detail
