// Scalar functions and collations registered on a connection. SQLite owns
// each callback box and deletes it when the registration is replaced or the
// connection goes.
#include <sqlite3.h>

#include <exception>
#include <string>
#include <vector>

#include "sql/sqlite/connection.h"
#include "sql/sqlite/detail.h"

namespace qv::sqlite {

namespace {

void callFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* fn = static_cast<ScalarFunction*>(sqlite3_user_data(context));
  try {
    std::vector<Value> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(detail::readValue(argv[i]));
    detail::setResult(context, (*fn)(args));
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(context, "The SQL function failed.", -1);
  }
}

void deleteFunction(void* fn) { delete static_cast<ScalarFunction*>(fn); }

int callCollation(void* box, int sizeA, const void* a, int sizeB, const void* b) {
  auto* compare = static_cast<Collation*>(box);
  try {
    return (*compare)(std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(sizeA)),
                      std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(sizeB)));
  } catch (...) {
    return 0;
  }
}

void deleteCollation(void* compare) { delete static_cast<Collation*>(compare); }

}  // namespace

void Connection::registerFunction(std::string_view name, int argumentCount, bool deterministic,
                                  ScalarFunction fn) {
  sqlite3* db = raw();
  int flags = SQLITE_UTF8 | (deterministic ? SQLITE_DETERMINISTIC : 0);
  std::string text(name);
  auto* box = new ScalarFunction(std::move(fn));
  // SQLite calls deleteFunction on failure too.
  int rc = sqlite3_create_function_v2(db, text.c_str(), argumentCount, flags, box,
                                      callFunction, nullptr, nullptr, deleteFunction);
  if (rc != SQLITE_OK) detail::throwError(db, rc);
}

void Connection::registerCollation(std::string_view name, Collation compare) {
  sqlite3* db = raw();
  std::string text(name);
  auto* box = new Collation(std::move(compare));
  int rc = sqlite3_create_collation_v2(db, text.c_str(), SQLITE_UTF8, box,
                                       callCollation, deleteCollation);
  if (rc != SQLITE_OK) {
    // Unlike functions, a failed collation registration leaves the box to us.
    delete box;
    detail::throwError(db, rc);
  }
}

}  // namespace qv::sqlite
