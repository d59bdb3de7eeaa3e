#include "quillvane_schema/sync/sync_data_structure.h"

#include <cmath>
#include <limits>
#include <stdexcept>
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
  return compressJsonString(toJson().dump());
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
