// SyncDataStructure: the one document in which changesets leave and reach
// the device. It carries the sender's entry-database schema version and a
// changeset; its serialized text is base64(gzip(UTF-8 JSON)). Reading is
// strict and all-or-nothing: a document of another version, of another shape
// or holding values SQLite cannot store is refused whole. Every function here
// is pure, so large documents may be written and read on a background thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crdt/changeset_row.h"

namespace qv::schema {

// Table name -> rows, in the order received or written.
using Changeset = std::vector<std::pair<std::string, std::vector<crdt::ChangesetRow>>>;

// The schema version every writer puts and the only one a reader accepts.
inline constexpr std::int64_t kSyncSchemaVersion = 6;

struct Meta {
  std::int64_t version = 0;

  // Throws SyncDataFormatException when "version" is missing or not an
  // integer that fits 64 bits: that is a broken document, not a newer one.
  static Meta fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
};

class SyncDataStructure {
 public:
  SyncDataStructure(std::int64_t schemaVersion, Changeset changeset);

  std::int64_t schemaVersion() const { return schemaVersion_; }
  const Changeset& changeset() const& { return changeset_; }
  Changeset changeset() && { return std::move(changeset_); }

  // {"meta":{"version":n},"changeset":{table:[rows]}}; clock values as their
  // text. Throws std::invalid_argument for a blob or a non-finite real, which
  // JSON cannot carry.
  nlohmann::ordered_json toJson() const;
  std::string toSerializedString() const;

  // Throws, at the first failure: FormatException (base64, gzip, UTF-8,
  // JSON), SyncDataFormatException ("Unexpected payload format.", a missing
  // or non-integer version, "Invalid changeset payload.", a payload too
  // large or a row that cannot be stored), SyncCompatibilityException (no
  // meta, another version), crdt::HlcFormatError (an "hlc" text that is no
  // clock value). Memory stays bounded while reading (sync_document_reader.h).
  static SyncDataStructure fromSerializedString(std::string_view text);

  friend bool operator==(const SyncDataStructure&, const SyncDataStructure&) = default;

 private:
  std::int64_t schemaVersion_;
  Changeset changeset_;
};

// The number of rows over all tables.
std::size_t countChangesets(const Changeset& changeset);

}  // namespace qv::schema
