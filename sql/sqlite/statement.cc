#include "sql/sqlite/statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <variant>

#include "sql/sqlite/connection.h"
#include "sql/sqlite/detail.h"
#include "sql/sqlite/sqlite_error.h"

namespace qv::sqlite {

namespace {

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isdigit(c) != 0;
  });
}

int checkedSqlLength(std::string_view sql) {
  if (sql.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw SqliteError(SQLITE_TOOBIG, "statement too long");
  }
  return static_cast<int>(sql.size());
}

}  // namespace

Statement::Statement(Connection& connection, std::string_view sql)
    : handle_(connection.handle_) {
  prepare(sql);
}

Statement Statement::cached(Connection& connection, std::string_view sql) {
  Statement statement;
  statement.handle_ = connection.handle_;
  statement.handle_->require();
  statement.cached_ = true;
  if (auto entry = statement.handle_->takeCached(sql)) {
    statement.sql_ = std::move(entry->sql);
    statement.statement_ = entry->statement;
    statement.argumentCount_ = entry->argumentCount;
    statement.arguments_ = std::move(entry->arguments);
  } else {
    statement.prepare(sql);
  }
  return statement;
}

void Statement::prepare(std::string_view sql) {
  sql_ = sql;
  sqlite3* db = handle_->require();
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql_.data(), checkedSqlLength(sql_), &statement_, &tail);
  if (rc != SQLITE_OK) detail::throwError(db, rc);
  if (statement_ == nullptr) throw SqliteError(SQLITE_MISUSE, "The SQL text holds no statement.");

  // A second statement would be silently ignored; refuse it instead.
  std::string_view rest(tail, static_cast<std::size_t>(sql_.data() + sql_.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_stmt* extra = nullptr;
    rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
    sqlite3_finalize(extra);
    if (rc != SQLITE_OK || extra != nullptr) {
      sqlite3_finalize(statement_);
      statement_ = nullptr;
      throw SqliteError(SQLITE_MISUSE, "Only one statement can be prepared at a time.");
    }
  }

  int count = sqlite3_bind_parameter_count(statement_);
  arguments_.reserve(static_cast<std::size_t>(count));
  for (int index = 1; index <= count; ++index) {
    try {
      const int number = parameterNumber(index);
      arguments_.push_back(number - 1);
      argumentCount_ = std::max(argumentCount_, number);
    } catch (...) {
      sqlite3_finalize(statement_);
      statement_ = nullptr;
      throw;
    }
  }
}

Statement::Statement(Statement&& other) noexcept
    : handle_(std::move(other.handle_)),
      statement_(std::exchange(other.statement_, nullptr)),
      sql_(std::move(other.sql_)),
      argumentCount_(other.argumentCount_),
      arguments_(std::move(other.arguments_)),
      cached_(other.cached_),
      columns_(std::move(other.columns_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::move(other.handle_);
    statement_ = std::exchange(other.statement_, nullptr);
    sql_ = std::move(other.sql_);
    argumentCount_ = other.argumentCount_;
    arguments_ = std::move(other.arguments_);
    cached_ = other.cached_;
    columns_ = std::move(other.columns_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  sqlite3_stmt* statement = std::exchange(statement_, nullptr);
  if (statement == nullptr) return;
  if (!cached_ || handle_->db == nullptr) {
    sqlite3_finalize(statement);
    return;
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  try {
    handle_->giveBack({std::move(sql_), statement, argumentCount_, std::move(arguments_)});
  } catch (...) {
    sqlite3_finalize(statement);
  }
}

sqlite3_stmt* Statement::require() const {
  if (statement_ == nullptr) throw SqliteError(SQLITE_MISUSE, "The statement was moved from.");
  handle_->require();
  return statement_;
}

// ?N and $N (also :N, @N) name argument N; a bare ? takes its own place.
int Statement::parameterNumber(int index) const {
  const char* name = sqlite3_bind_parameter_name(statement_, index);
  if (name == nullptr) return index;
  std::string_view text(name);
  std::string_view digits = text.substr(1);
  if (text[0] == '?') return index;
  if (allDigits(digits) && digits.size() <= 6) {
    int number = std::stoi(std::string(digits));
    if (number >= 1) return number;
  }
  throw SqliteError(SQLITE_RANGE,
                    "Named parameter " + std::string(text) + " is not supported; use ?N.");
}

bool Statement::isReadOnly() const { return sqlite3_stmt_readonly(require()) != 0; }

void Statement::bind(int number, const Value& value) {
  sqlite3_stmt* statement = require();
  if (number < 1 || number > argumentCount_) {
    throw SqliteError(SQLITE_RANGE, "Argument " + std::to_string(number) +
                                        " is out of range for a statement with " +
                                        std::to_string(argumentCount_) + " arguments.");
  }
  if (sqlite3_stmt_busy(statement) != 0) reset();
  for (std::size_t index = 0; index < arguments_.size(); ++index) {
    if (arguments_[index] == number - 1) detail::bindValue(statement, static_cast<int>(index + 1), value);
  }
}

void Statement::bindAll(const Args& args) {
  sqlite3_stmt* statement = require();
  if (args.size() != static_cast<std::size_t>(argumentCount_)) {
    throw SqliteError(SQLITE_RANGE, "The statement takes " + std::to_string(argumentCount_) +
                                        " arguments but " + std::to_string(args.size()) +
                                        " were given.");
  }
  sqlite3_reset(statement);
  columns_.reset();
  // Every parameter is bound below, so no earlier binding survives.
  for (std::size_t index = 0; index < arguments_.size(); ++index) {
    detail::bindValue(statement, static_cast<int>(index + 1), args[static_cast<std::size_t>(arguments_[index])]);
  }
}

void Statement::clearBindings() { sqlite3_clear_bindings(require()); }

bool Statement::step() {
  sqlite3_stmt* statement = require();
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Take the message before reset; reset leaves the statement ready to rerun.
  SqliteError error = detail::errorFrom(sqlite3_db_handle(statement), rc);
  sqlite3_reset(statement);
  throw error;
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(require());
  columns_.reset();
}

int Statement::columnCount() const { return sqlite3_column_count(require()); }

const std::shared_ptr<const std::vector<std::string>>& Statement::columnNames() const {
  if (!columns_) {
    sqlite3_stmt* statement = require();
    auto names = std::make_shared<std::vector<std::string>>();
    int count = sqlite3_column_count(statement);
    names->reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(statement, i);
      names->emplace_back(name == nullptr ? "" : name);
    }
    columns_ = std::move(names);
  }
  return columns_;
}

const std::string& Statement::columnName(int index) const {
  const auto& names = *columnNames();
  if (index < 0 || static_cast<std::size_t>(index) >= names.size()) {
    throw std::out_of_range("Column " + std::to_string(index) + " is out of range.");
  }
  return names[static_cast<std::size_t>(index)];
}

Value Statement::column(int index) const {
  sqlite3_stmt* statement = require();
  if (index < 0 || index >= sqlite3_column_count(statement)) {
    throw std::out_of_range("Column " + std::to_string(index) + " is out of range.");
  }
  return detail::readColumn(statement, index);
}

Value Statement::column(std::string_view name) const {
  const auto& names = *columnNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return column(static_cast<int>(i));
  }
  throw std::out_of_range("No column named " + std::string(name) + " in the statement.");
}

Row Statement::row() const {
  sqlite3_stmt* statement = require();
  const auto& names = columnNames();
  std::vector<Value> values;
  values.reserve(names->size());
  {
    // Every column call takes the connection's (recursive) mutex; held
    // once for the row, each of them only re-enters it.
    sqlite3_mutex* mutex = sqlite3_db_mutex(sqlite3_db_handle(statement));
    sqlite3_mutex_enter(mutex);
    struct Leave {
      sqlite3_mutex* mutex;
      ~Leave() { sqlite3_mutex_leave(mutex); }
    } leave{mutex};
    for (std::size_t i = 0; i < names->size(); ++i) {
      values.push_back(detail::readColumn(statement, static_cast<int>(i)));
    }
  }
  return Row(names, std::move(values));
}

Rows Statement::rows() {
  Rows result;
  while (step()) result.push_back(row());
  return result;
}

Statement::ColumnReader::ColumnReader(const Statement& statement)
    : statement_(statement.require()),
      mutex_(sqlite3_db_mutex(sqlite3_db_handle(statement_))),
      count_(sqlite3_column_count(statement_)) {
  sqlite3_mutex_enter(mutex_);
}

Statement::ColumnReader::~ColumnReader() { sqlite3_mutex_leave(mutex_); }

int Statement::ColumnReader::typeOf(int index) const {
  if (index < 0 || index >= count_) throw std::out_of_range("Column " + std::to_string(index) + " is out of range.");
  return sqlite3_column_type(statement_, index);
}

bool Statement::ColumnReader::isNull(int index) const { return typeOf(index) == SQLITE_NULL; }

bool Statement::ColumnReader::isInt(int index) const { return typeOf(index) == SQLITE_INTEGER; }

std::int64_t Statement::ColumnReader::getInt(int index) const {
  if (typeOf(index) != SQLITE_INTEGER) throw std::bad_variant_access();
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, index));
}

std::string_view Statement::ColumnReader::getText(int index) const {
  if (typeOf(index) != SQLITE_TEXT) throw std::bad_variant_access();
  return textAt(index);
}

std::optional<std::string_view> Statement::ColumnReader::getOptionalText(int index) const {
  const int type = typeOf(index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) throw std::bad_variant_access();
  return textAt(index);
}

std::optional<std::int64_t> Statement::ColumnReader::integerIfAny(int index) const {
  if (typeOf(index) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, index));
}

std::string_view Statement::ColumnReader::textAt(int index) const {
  auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  int size = sqlite3_column_bytes(statement_, index);
  if (text == nullptr && size > 0) throw SqliteError(SQLITE_NOMEM, "out of memory");
  return text == nullptr ? std::string_view() : std::string_view(text, static_cast<std::size_t>(size));
}

std::span<const std::uint8_t> Statement::ColumnReader::getBlob(int index) const {
  if (typeOf(index) != SQLITE_BLOB) throw std::bad_variant_access();
  auto data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
  int size = sqlite3_column_bytes(statement_, index);
  if (data == nullptr && size > 0) throw SqliteError(SQLITE_NOMEM, "out of memory");
  return data == nullptr ? std::span<const std::uint8_t>() : std::span(data, static_cast<std::size_t>(size));
}

}  // namespace qv::sqlite
