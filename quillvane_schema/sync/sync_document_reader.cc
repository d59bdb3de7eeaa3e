#include "quillvane_schema/sync/sync_document_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <istream>
#include <limits>
#include <optional>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/utf8.h"
#include "quillvane_schema/sync/base64.h"
#include "quillvane_schema/sync/changeset_sorter.h"
#include "quillvane_schema/sync/gzip.h"
#include "quillvane_schema/sync/payload_codec.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::schema {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kClockColumn = "hlc";

[[noreturn]] void textTooLong(const SyncDocumentLimits& limits) {
  throw SyncDataFormatException("Sync payload holds a text longer than " + std::to_string(limits.textBytes) +
                                " bytes.");
}

// A JSON parser gathers a whole string or number before it reports it. This
// watches the raw text on its way in and refuses a run that could not be
// within the text limit once unescaped (an escape gives at least one byte
// of at most six), so no parser ever holds more than that.
class TokenRunGuard {
 public:
  explicit TokenRunGuard(const SyncDocumentLimits& limits) : limits_(limits) {}

  void scan(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
          run_ = 0;
          continue;
        }
      } else if (c == '"') {
        in_string_ = true;
        run_ = 0;
        continue;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' || c == '{' ||
                 c == '}' || c == '[' || c == ']') {
        run_ = 0;
        continue;
      }
      if (++run_ > 6 * limits_.textBytes) textTooLong(limits_);
    }
  }

 private:
  const SyncDocumentLimits& limits_;
  bool in_string_ = false;
  bool escaped_ = false;
  std::size_t run_ = 0;
};

// The inflated text as a stream, one buffer at a time.
class InflatingBuffer : public std::streambuf {
 public:
  InflatingBuffer(std::string_view gzip, const SyncDocumentLimits& limits)
      : reader_(gzip, kMaxDecompressedPayloadBytes), guard_(limits) {}

 protected:
  int_type underflow() override {
    const std::size_t size = reader_.read(buffer_, sizeof buffer_);
    if (size == 0) return traits_type::eof();
    guard_.scan(buffer_, size);
    setg(buffer_, buffer_, buffer_ + size);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  GzipReader reader_;
  TokenRunGuard guard_;
  char buffer_[64 * 1024];
};

// The JSON events of one document, checked against the layout
// {"meta":{"version":n},"changeset":{table:[{column:value}]}} as they come.
// Members are taken as a JSON tree would take them: the last of a repeated
// name wins. Errors of the rows are kept until the end, so that the errors
// of meta and changeset, which come first, win whatever the member order.
class DocumentEvents : public nlohmann::json_sax<Json> {
 public:
  explicit DocumentEvents(const SyncDocumentLimits& limits) : limits_(limits) {}

  bool null() override { return scalar(std::monostate{}); }
  bool boolean(bool) override { return scalar(std::nullopt); }
  bool number_integer(number_integer_t value) override { return scalar(std::int64_t{value}); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return scalar(std::nullopt);
    return scalar(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t value, const string_t&) override { return scalar(double{value}); }
  bool string(string_t& value) override {
    count();
    if (value.size() > limits_.textBytes) textTooLong(limits_);
    if (top() == Frame::Row && key_ == kClockColumn) {
      clockText(value);
      return true;
    }
    return scalarValue(crdt::ChangesetValue(std::move(value)));
  }
  bool binary(binary_t&) override { return scalar(std::nullopt); }

  bool start_object(std::size_t) override { return container(true); }
  bool start_array(std::size_t) override { return container(false); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  bool key(string_t& name) override {
    if (name.size() > limits_.textBytes) textTooLong(limits_);
    key_ = std::move(name);
    if (top() == Frame::Row && building() && ++columns_ > kMaxSyncRowColumns) {
      throw SyncDataFormatException("Row " + std::to_string(rowIndex_) + " of table " + table_ + " has more than " +
                                    std::to_string(kMaxSyncRowColumns) + " columns.");
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // A syntax error, or a number beyond what a double holds.
    throw FormatException(e.what());
  }

  SyncDataStructure result() {
    if (!topIsObject_) throw SyncDataFormatException("Unexpected payload format.");
    if (!metaIsObject_) throw SyncCompatibilityException("Missing meta section in sync payload");
    if (!version_) throw SyncDataFormatException("Missing or invalid schema version in sync payload");
    if (*version_ != kSyncSchemaVersion) {
      throw SyncCompatibilityException("Schema version " + std::to_string(*version_) + " is incompatible with " +
                                       std::to_string(kSyncSchemaVersion));
    }
    if (!changesetIsObject_) throw SyncDataFormatException("Invalid changeset payload.");
    if (rowError_) std::rethrow_exception(rowError_);
    return SyncDataStructure(kSyncSchemaVersion, ChangesetSorter::sort(std::move(changeset_)));
  }

 private:
  enum class Frame { Document, Top, Meta, Changeset, Table, Row, Skipped };

  Frame top() const { return frames_.empty() ? Frame::Document : frames_.back(); }
  bool building() const { return !rowError_; }

  // The memory a kept column takes: its name, its text and the slot.
  void keepColumn(const crdt::ChangesetValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    keep(sizeof(crdt::ChangesetRow::value_type) + key_.size() + (text != nullptr ? text->size() : 0));
  }

  void keep(std::size_t bytes) {
    kept_ += bytes;
    if (kept_ > limits_.rowBytes) {
      throw SyncDataFormatException("Sync payload rows would take more than " + std::to_string(limits_.rowBytes) +
                                    " bytes.");
    }
  }

  void count() {
    if (++values_ > kMaxSyncDocumentValues) {
      throw SyncDataFormatException("Sync payload holds more than " + std::to_string(kMaxSyncDocumentValues) +
                                    " values.");
    }
  }

  // A value SQLite could store, or nothing for one it could not.
  bool scalar(std::optional<crdt::ChangesetValue> value) {
    count();
    return scalarValue(std::move(value));
  }

  bool scalarValue(std::optional<crdt::ChangesetValue> value) {
    switch (top()) {
      case Frame::Document: topIsObject_ = false; break;
      case Frame::Top: topMember(false); break;
      case Frame::Meta:
        if (key_ == "version") version_ = integerOf(value);
        break;
      case Frame::Changeset: notAList(); break;
      case Frame::Table:
        ++rowIndex_;
        badRow("is not an object.");
        break;
      case Frame::Row:
        if (!value) {
          cannotStore();
        } else if (key_ == kClockColumn) {
          if (building()) badRow("has no clock text under hlc.");
        } else if (building()) {
          keepColumn(*value);
          row_.emplace_back(key_, std::move(*value));
        }
        break;
      case Frame::Skipped: break;
    }
    return true;
  }

  static std::optional<std::int64_t> integerOf(const std::optional<crdt::ChangesetValue>& value) {
    if (!value) return std::nullopt;
    if (const auto* integer = std::get_if<std::int64_t>(&*value)) return *integer;
    return std::nullopt;
  }

  bool container(bool object) {
    count();
    Frame next = Frame::Skipped;
    switch (top()) {
      case Frame::Document:
        topIsObject_ = object;
        if (object) next = Frame::Top;
        break;
      case Frame::Top:
        if (topMember(object)) next = key_ == "meta" ? Frame::Meta : Frame::Changeset;
        break;
      case Frame::Meta:
        if (key_ == "version") version_.reset();
        break;
      case Frame::Changeset:
        if (object) {
          notAList();
        } else {
          next = Frame::Table;
          startTable();
        }
        break;
      case Frame::Table:
        ++rowIndex_;
        if (object) {
          next = Frame::Row;
          row_.clear();
          hasClock_ = false;
          columns_ = 0;
        } else {
          badRow("is not an object.");
        }
        break;
      case Frame::Row: cannotStore(); break;
      case Frame::Skipped: break;
    }
    frames_.push_back(next);
    return true;
  }

  bool end() {
    if (top() == Frame::Row) endRow();
    frames_.pop_back();
    return true;
  }

  // A member of the top object; answers whether its value is an object to
  // read as meta or changeset.
  bool topMember(bool object) {
    if (key_ == "meta") {
      metaIsObject_ = object;
      version_.reset();
      return object;
    }
    if (key_ == "changeset") {
      changesetIsObject_ = object;
      changeset_.clear();
      tableIndex_.clear();
      kept_ = 0;
      rowError_ = nullptr;
      return object;
    }
    return false;
  }

  void startTable() {
    table_ = key_;
    rowIndex_ = static_cast<std::size_t>(-1);
    if (!building()) return;
    auto [it, added] = tableIndex_.try_emplace(table_, changeset_.size());
    if (added) {
      keep(sizeof(Changeset::value_type) + 2 * table_.size());
      changeset_.emplace_back(table_, std::vector<crdt::ChangesetRow>{});
    } else {
      changeset_[it->second].second.clear();
    }
    rows_ = &changeset_[it->second].second;
  }

  void clockText(const std::string& text) {
    if (!building()) return;
    try {
      crdt::ChangesetValue clock = crdt::Hlc::parse(text);
      keepColumn(clock);
      row_.emplace_back(key_, std::move(clock));
      hasClock_ = true;
    } catch (const crdt::HlcFormatError&) {
      rowError_ = std::current_exception();
      dropRows();
    }
  }

  void endRow() {
    if (!building()) return;
    if (!hasClock_) badRow("has no clock text under hlc.");
    if (!building()) return;
    refuseRepeatedColumns();
    if (building()) {
      keep(sizeof(crdt::ChangesetRow));
      rows_->push_back(std::move(row_));
    }
    row_ = {};
  }

  // A repeated column would be written twice by the merge's upsert.
  void refuseRepeatedColumns() {
    std::vector<std::string_view> names;
    names.reserve(row_.size());
    for (const auto& [column, value] : row_) names.push_back(column);
    std::sort(names.begin(), names.end());
    const auto repeated = std::adjacent_find(names.begin(), names.end());
    if (repeated != names.end()) badRow("names the column " + std::string(*repeated) + " more than once.");
  }

  // Only the first error is kept; the checks after it build no message.
  void notAList() {
    if (building()) fail(SyncDataFormatException("Table " + key_ + " is not a list of rows."));
  }
  void cannotStore() {
    if (building()) badRow("holds a value under " + key_ + " that cannot be stored.");
  }
  void badRow(std::string_view why) {
    if (!building()) return;
    fail(SyncDataFormatException("Row " + std::to_string(rowIndex_) + " of table " + table_ + " " + std::string(why)));
  }

  // Keeps the first error; nothing more is built after it.
  void fail(const SyncDataFormatException& error) {
    if (!building()) return;
    rowError_ = std::make_exception_ptr(error);
    dropRows();
  }

  void dropRows() {
    kept_ = 0;
    changeset_ = {};
    tableIndex_ = {};
    row_ = {};
    rows_ = nullptr;
  }

  const SyncDocumentLimits& limits_;
  std::vector<Frame> frames_;
  std::size_t values_ = 0;
  std::size_t kept_ = 0;
  std::string key_;

  bool topIsObject_ = false;
  bool metaIsObject_ = false;
  std::optional<std::int64_t> version_;
  bool changesetIsObject_ = false;

  Changeset changeset_;
  std::unordered_map<std::string, std::size_t> tableIndex_;
  std::vector<crdt::ChangesetRow>* rows_ = nullptr;
  std::string table_;
  std::size_t rowIndex_ = 0;
  crdt::ChangesetRow row_;
  bool hasClock_ = false;
  std::size_t columns_ = 0;
  std::exception_ptr rowError_;
};


// Thrown by the compact reader for text it leaves to the full parser.
struct NotCompact {};

// A reader of the documents we write (and of any JSON in the same plain
// subset), feeding the same events as the library's parser in the same
// order. Escapes beyond the simple ones, surrogates, numbers a double or an
// 18-digit integer does not hold plainly, and every syntax error throw
// NotCompact, and the caller starts over with the full parser, which also
// words the error.
class CompactDocumentReader {
 public:
  CompactDocumentReader(std::string_view gzip, DocumentEvents& events, const SyncDocumentLimits& limits)
      : reader_(gzip, kMaxDecompressedPayloadBytes), events_(events), limits_(limits) {}

  void read() {
    std::vector<bool> inObject;  // the open containers, innermost last
    value(inObject);
    for (;;) {
      if (inObject.empty()) {
        skipSpace();
        if (peek() != kEnd) throw NotCompact{};
        return;
      }
      skipSpace();
      const int c = take();
      if (c == ',') {
        if (inObject.back()) memberName();
        value(inObject);
      } else if (c == (inObject.back() ? '}' : ']')) {
        inObject.back() ? events_.end_object() : events_.end_array();
        inObject.pop_back();
      } else {
        throw NotCompact{};
      }
    }
  }

 private:
  static constexpr int kEnd = -1;

  int peek() {
    if (at_ == size_) fill();
    return at_ == size_ ? kEnd : static_cast<unsigned char>(buffer_[at_]);
  }
  int take() {
    const int c = peek();
    if (c != kEnd) ++at_;
    return c;
  }
  void fill() {
    size_ = reader_.read(buffer_, sizeof buffer_);
    at_ = 0;
  }
  void skipSpace() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) ++at_;
  }
  void expect(char c) {
    if (take() != c) throw NotCompact{};
  }

  void memberName() {
    skipSpace();
    std::string name = string();
    events_.key(name);
    skipSpace();
    expect(':');
  }

  // One value; a container is opened and its first member or item read.
  void value(std::vector<bool>& inObject) {
    for (;;) {
      skipSpace();
      const int c = peek();
      if (c == '{' || c == '[') {
        ++at_;
        const bool object = c == '{';
        object ? events_.start_object(static_cast<std::size_t>(-1)) : events_.start_array(static_cast<std::size_t>(-1));
        skipSpace();
        if (peek() == (object ? '}' : ']')) {
          ++at_;
          object ? events_.end_object() : events_.end_array();
          return;
        }
        inObject.push_back(object);
        if (object) memberName();
        continue;
      }
      if (c == '"') {
        std::string text = string();
        events_.string(text);
      } else if (c == 't') {
        literal("true");
        events_.boolean(true);
      } else if (c == 'f') {
        literal("false");
        events_.boolean(false);
      } else if (c == 'n') {
        literal("null");
        events_.null();
      } else {
        number();
      }
      return;
    }
  }

  void literal(std::string_view word) {
    for (char c : word) expect(c);
  }

  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      // A run of plain bytes straight from the buffer.
      if (at_ == size_) fill();
      if (size_ == 0) throw NotCompact{};
      std::size_t end = at_;
      while (end < size_) {
        const auto b = static_cast<unsigned char>(buffer_[end]);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
        ++end;
      }
      out.append(buffer_ + at_, end - at_);
      at_ = end;
      if (out.size() > limits_.textBytes) textTooLong(limits_);
      if (at_ == size_) continue;
      const auto b = static_cast<unsigned char>(buffer_[at_]);
      if (b == '"') {
        ++at_;
        return out;
      }
      if (b == '\\') {
        ++at_;
        escape(out);
      } else if (b >= 0x80) {
        utf8Sequence(out);
      } else {
        throw NotCompact{};  // a raw control character
      }
    }
  }

  void escape(std::string& out) {
    const int c = take();
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: throw NotCompact{};
    }
    unsigned code = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = take();
      const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (digit < 0) throw NotCompact{};
      code = code * 16 + static_cast<unsigned>(digit);
    }
    if (code >= 0xD800 && code <= 0xDFFF) throw NotCompact{};
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes, copied.
  void utf8Sequence(std::string& out) {
    char sequence[4];
    std::size_t have = 0;
    while (have < sizeof sequence) {
      const int next = peek();
      if (next == kEnd || (have > 0 && (next & 0xC0) != 0x80)) break;
      sequence[have++] = static_cast<char>(take());
    }
    const std::size_t length = utf8SequenceLength(std::string_view(sequence, have), 0);
    if (length < 2) throw NotCompact{};
    out.append(sequence, length);
    // Continuation bytes read past the sequence belong to no character.
    if (length < have) throw NotCompact{};
  }

  // JSON's number grammar; integers of up to 18 digits exactly, the rest
  // through strtod as the library reads them.
  void number() {
    std::string token;
    const auto digits = [&] {
      std::size_t count = 0;
      for (int c = peek(); c >= '0' && c <= '9'; c = peek()) {
        // A number this long is nothing we wrote; the full parser judges it.
        if (token.size() > kMaxCompactNumber) throw NotCompact{};
        token += static_cast<char>(take());
        ++count;
      }
      return count;
    };
    if (peek() == '-') token += static_cast<char>(take());
    const std::size_t sign = token.size();
    const std::size_t whole = digits();
    if (whole == 0 || (whole > 1 && token[sign] == '0')) throw NotCompact{};
    bool real = false;
    if (peek() == '.') {
      real = true;
      token += static_cast<char>(take());
      if (digits() == 0) throw NotCompact{};
    }
    if (peek() == 'e' || peek() == 'E') {
      real = true;
      token += static_cast<char>(take());
      if (peek() == '+' || peek() == '-') token += static_cast<char>(take());
      if (digits() == 0) throw NotCompact{};
    }
    if (!real) {
      if (whole > 18) throw NotCompact{};
      std::int64_t magnitude = 0;
      for (std::size_t i = sign; i < token.size(); ++i) magnitude = magnitude * 10 + (token[i] - '0');
      if (sign == 1) {
        events_.number_integer(-magnitude);
      } else {
        events_.number_unsigned(static_cast<std::uint64_t>(magnitude));
      }
      return;
    }
    char* end = nullptr;
    const double parsed = std::strtod(token.c_str(), &end);
    if (end != token.c_str() + token.size() || !std::isfinite(parsed)) throw NotCompact{};
    events_.number_float(parsed, token);
  }

  static constexpr std::size_t kMaxCompactNumber = 64;

  GzipReader reader_;
  DocumentEvents& events_;
  const SyncDocumentLimits& limits_;
  char buffer_[64 * 1024];
  std::size_t at_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

SyncDataStructure readSyncDocument(std::string_view serialized, const SyncDocumentLimits& limits) {
  const std::string gzip = base64Decode(serialized);
  {
    DocumentEvents events(limits);
    bool compact = true;
    try {
      CompactDocumentReader(gzip, events, limits).read();
    } catch (const NotCompact&) {
      compact = false;
    }
    if (compact) return events.result();
  }
  InflatingBuffer buffer(gzip, limits);
  std::istream text(&buffer);
  // Errors of the inflater travel out of the stream unchanged.
  text.exceptions(std::ios::badbit);
  DocumentEvents events(limits);
  Json::sax_parse(text, &events);
  return events.result();
}

}  // namespace qv::schema
