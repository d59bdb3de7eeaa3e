#include "quillvane_schema/sync/sync_document_reader.h"

#include <algorithm>
#include <exception>
#include <istream>
#include <limits>
#include <optional>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane_schema/sync/base64.h"
#include "quillvane_schema/sync/changeset_sorter.h"
#include "quillvane_schema/sync/gzip.h"
#include "quillvane_schema/sync/payload_codec.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::schema {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kClockColumn = "hlc";

// The inflated text as a stream, one buffer at a time.
class InflatingBuffer : public std::streambuf {
 public:
  InflatingBuffer(std::string_view gzip, std::size_t maxBytes) : reader_(gzip, maxBytes) {}

 protected:
  int_type underflow() override {
    const std::size_t size = reader_.read(buffer_, sizeof buffer_);
    if (size == 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + size);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  GzipReader reader_;
  char buffer_[64 * 1024];
};

// The JSON events of one document, checked against the layout
// {"meta":{"version":n},"changeset":{table:[{column:value}]}} as they come.
// Members are taken as a JSON tree would take them: the last of a repeated
// name wins. Errors of the rows are kept until the end, so that the errors
// of meta and changeset, which come first, win whatever the member order.
class DocumentEvents : public nlohmann::json_sax<Json> {
 public:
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
      changeset_.emplace_back(table_, std::vector<crdt::ChangesetRow>{});
    } else {
      changeset_[it->second].second.clear();
    }
    rows_ = &changeset_[it->second].second;
  }

  void clockText(const std::string& text) {
    if (!building()) return;
    try {
      row_.emplace_back(key_, crdt::Hlc::parse(text));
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
    if (building()) rows_->push_back(std::move(row_));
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
    changeset_ = {};
    tableIndex_ = {};
    row_ = {};
    rows_ = nullptr;
  }

  std::vector<Frame> frames_;
  std::size_t values_ = 0;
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

}  // namespace

SyncDataStructure readSyncDocument(std::string_view serialized) {
  const std::string gzip = base64Decode(serialized);
  InflatingBuffer buffer(gzip, kMaxDecompressedPayloadBytes);
  std::istream text(&buffer);
  // Errors of the inflater travel out of the stream unchanged.
  text.exceptions(std::ios::badbit);
  DocumentEvents events;
  Json::sax_parse(text, &events);
  return events.result();
}

}  // namespace qv::schema
