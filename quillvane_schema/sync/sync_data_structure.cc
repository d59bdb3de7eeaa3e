#include "quillvane_schema/sync/sync_data_structure.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

#include "quillvane_schema/sync/changeset_sorter.h"
#include "quillvane_schema/sync/payload_codec.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::schema {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kClockColumn = "hlc";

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

[[noreturn]] void badRow(const std::string& table, std::size_t index, const std::string& why) {
  throw SyncDataFormatException("Row " + std::to_string(index) + " of table " + table + " " + why);
}

// Only what SQLite can bind: null, integers, reals and texts.
crdt::ChangesetValue valueFromJson(const Json& json, const std::string& table, std::size_t index,
                                   const std::string& column) {
  switch (json.type()) {
    case Json::value_t::null:
      return std::monostate{};
    case Json::value_t::number_integer:
      return json.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      if (json.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
        return json.get<std::int64_t>();
      }
      break;
    case Json::value_t::number_float:
      return json.get<double>();
    case Json::value_t::string:
      return json.get<std::string>();
    default:
      break;
  }
  badRow(table, index, "holds a value under " + column + " that cannot be stored.");
}

crdt::ChangesetRow rowFromJson(const Json& json, const std::string& table, std::size_t index) {
  if (!json.is_object()) badRow(table, index, "is not an object.");
  auto clock = json.find(kClockColumn);
  if (clock == json.end() || !clock->is_string()) badRow(table, index, "has no clock text under hlc.");
  crdt::ChangesetRow row;
  row.reserve(json.size());
  for (const auto& [column, value] : json.items()) {
    if (column == kClockColumn) {
      row.emplace_back(column, crdt::Hlc::parse(value.get_ref<const std::string&>()));
    } else {
      row.emplace_back(column, valueFromJson(value, table, index, column));
    }
  }
  return row;
}

Changeset changesetFromJson(const Json& json) {
  Changeset changeset;
  changeset.reserve(json.size());
  for (const auto& [table, rows] : json.items()) {
    if (!rows.is_array()) throw SyncDataFormatException("Table " + table + " is not a list of rows.");
    std::vector<crdt::ChangesetRow> parsed;
    parsed.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) parsed.push_back(rowFromJson(rows[i], table, i));
    changeset.emplace_back(table, std::move(parsed));
  }
  return changeset;
}

Json parseJson(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // A syntax error, or a number beyond what a double holds.
    throw FormatException(e.what());
  }
}

}  // namespace

Meta Meta::fromJson(const Json& json) {
  auto version = json.find("version");
  if (version == json.end() || !version->is_number_integer() ||
      (version->is_number_unsigned() &&
       version->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
    throw SyncCompatibilityException("Missing or invalid schema version in sync payload");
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
  return compressJsonString(toJson().dump());
}

SyncDataStructure SyncDataStructure::fromSerializedString(std::string_view text) {
  const Json json = parseJson(decompressJsonString(text));
  if (!json.is_object()) throw SyncDataFormatException("Unexpected payload format.");
  auto meta = json.find("meta");
  if (meta == json.end() || !meta->is_object()) {
    throw SyncCompatibilityException("Missing meta section in sync payload");
  }
  const Meta parsed = Meta::fromJson(*meta);
  if (parsed.version != kSyncSchemaVersion) {
    throw SyncCompatibilityException("Schema version " + std::to_string(parsed.version) +
                                     " is incompatible with " +
                                     std::to_string(kSyncSchemaVersion));
  }
  auto changeset = json.find("changeset");
  if (changeset == json.end() || !changeset->is_object()) {
    throw SyncDataFormatException("Invalid changeset payload.");
  }
  return SyncDataStructure(kSyncSchemaVersion,
                           ChangesetSorter::sort(changesetFromJson(*changeset)));
}

std::size_t countChangesets(const Changeset& changeset) {
  std::size_t count = 0;
  for (const auto& [table, rows] : changeset) count += rows.size();
  return count;
}

}  // namespace qv::schema
