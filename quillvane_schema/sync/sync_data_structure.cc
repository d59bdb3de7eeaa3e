#include "quillvane_schema/sync/sync_data_structure.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "quillvane_schema/sync/payload_codec.h"
#include "quillvane_schema/sync/sync_document_reader.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::schema {

using Json = nlohmann::ordered_json;

namespace {

Json valueToJson(const crdt::ChangesetValue& value) {
  struct Visitor {
    Json operator()(std::monostate) const { return nullptr; }
    Json operator()(std::int64_t v) const { return v; }
    Json operator()(double v) const {
      if (!std::isfinite(v)) {
        throw std::invalid_argument("A sync document cannot carry a real that is not finite.");
      }
      return v;
    }
    Json operator()(const std::string& v) const { return v; }
    Json operator()(const sql::Blob&) const {
      throw std::invalid_argument("A sync document cannot carry a blob.");
    }
    Json operator()(const crdt::Hlc& v) const { return v.toString(); }
  };
  return std::visit(Visitor{}, value);
}

Json changesetToJson(const Changeset& changeset) {
  Json tables = Json::object();
  for (const auto& [table, rows] : changeset) {
    Json list = Json::array();
    for (const crdt::ChangesetRow& row : rows) {
      Json object = Json::object();
      for (const auto& [column, value] : row) object[column] = valueToJson(value);
      list.push_back(std::move(object));
    }
    tables[table] = std::move(list);
  }
  return tables;
}

bool repeatsName(const std::vector<std::string_view>& names) {
  for (std::size_t i = 1; i < names.size(); ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      if (names[i] == names[k]) return true;
    }
  }
  return false;
}

// Whether the document can be written straight from the changeset: no value
// JSON cannot carry and no name repeated where the tree would merge it.
// Anything else goes through the tree, which throws or merges as it always did.
bool writesDirectly(const Changeset& changeset) {
  std::vector<std::string_view> names;
  for (const auto& [table, rows] : changeset) names.push_back(table);
  if (repeatsName(names)) return false;
  for (const auto& [table, rows] : changeset) {
    for (const crdt::ChangesetRow& row : rows) {
      names.clear();
      for (const auto& [column, value] : row) {
        if (std::holds_alternative<sql::Blob>(value)) return false;
        if (const auto* real = std::get_if<double>(&value); real != nullptr && !std::isfinite(*real)) return false;
        names.push_back(column);
      }
      if (repeatsName(names)) return false;
    }
  }
  return true;
}

// Text dump() writes as it stands between quotes: printable ASCII but quote
// and backslash.
bool isPlainText(std::string_view text) {
  bool plain = true;
  for (char c : text) plain &= c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
  return plain;
}

// The bytes toJson().dump() gives, without building the tree: the layout by
// hand, plain texts and integers written as dump() writes them, everything
// else through the library's own serializer.
class DirectWriter {
 public:
  explicit DirectWriter(std::string& out)
      : out_(out), serializer_(nlohmann::detail::output_adapter<char>(out), ' ') {}

  void text(std::string_view value) {
    if (isPlainText(value)) {
      out_ += '"';
      out_.append(value);
      out_ += '"';
    } else {
      dump(Json(value));
    }
  }

  void name(std::string_view value) {
    text(value);
    out_ += ':';
  }

  void value(const crdt::ChangesetValue& value) {
    if (std::holds_alternative<std::monostate>(value)) {
      out_.append("null");
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, *integer).ptr;
      out_.append(digits, end);
    } else if (const auto* string = std::get_if<std::string>(&value)) {
      text(*string);
    } else if (const auto* clock = std::get_if<crdt::Hlc>(&value)) {
      text(clock->toString());
    } else {
      dump(valueToJson(value));
    }
  }

  void dump(const Json& value) { serializer_.dump(value, false, false, 0); }

 private:
  std::string& out_;
  nlohmann::detail::serializer<Json> serializer_;
};

std::string dumpDirectly(std::int64_t version, const Changeset& changeset) {
  std::string out;
  out.reserve(64 + countChangesets(changeset) * 256);
  DirectWriter writer(out);
  out += "{\"meta\":";
  writer.dump(Meta{version}.toJson());
  out += ",\"changeset\":{";
  bool firstTable = true;
  for (const auto& [table, rows] : changeset) {
    if (!firstTable) out += ',';
    firstTable = false;
    writer.name(table);
    out += '[';
    bool firstRow = true;
    for (const crdt::ChangesetRow& row : rows) {
      if (!firstRow) out += ',';
      firstRow = false;
      out += '{';
      bool firstColumn = true;
      for (const auto& [column, value] : row) {
        if (!firstColumn) out += ',';
        firstColumn = false;
        writer.name(column);
        writer.value(value);
      }
      out += '}';
    }
    out += ']';
  }
  out += "}}";
  return out;
}

}  // namespace

Meta Meta::fromJson(const Json& json) {
  auto version = json.find("version");
  if (version == json.end() || !version->is_number_integer() ||
      (version->is_number_unsigned() &&
       version->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
    throw SyncDataFormatException("Missing or invalid schema version in sync payload");
  }
  return Meta{version->get<std::int64_t>()};
}

Json Meta::toJson() const { return Json{{"version", version}}; }

SyncDataStructure::SyncDataStructure(std::int64_t schemaVersion, Changeset changeset)
    : schemaVersion_(schemaVersion), changeset_(std::move(changeset)) {}

Json SyncDataStructure::toJson() const {
  Json json = Json::object();
  json["meta"] = Meta{schemaVersion_}.toJson();
  json["changeset"] = changesetToJson(changeset_);
  return json;
}

std::string SyncDataStructure::toSerializedString() const {
  if (!writesDirectly(changeset_)) return compressJsonString(toJson().dump());
  return compressJsonString(dumpDirectly(schemaVersion_, changeset_));
}

SyncDataStructure SyncDataStructure::fromSerializedString(std::string_view text) {
  return readSyncDocument(text);
}

std::size_t countChangesets(const Changeset& changeset) {
  std::size_t count = 0;
  for (const auto& [table, rows] : changeset) count += rows.size();
  return count;
}

}  // namespace qv::schema
