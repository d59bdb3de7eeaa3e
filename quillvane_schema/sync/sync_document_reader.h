// Reads a sync document's serialized text straight into a changeset: the
// gzip stream is inflated piece by piece and the JSON is read as events, so
// neither the whole text nor a JSON tree is ever held. Memory stays bounded
// by the values kept: a document with more than kMaxSyncDocumentValues JSON
// values, or a row with more columns than SQLite allows, is refused as soon
// as it shows, and a value in a place the layout does not allow stops the
// building of rows at once (the rest is only checked, not kept).
#pragma once

#include <cstddef>
#include <string_view>

#include "quillvane_schema/sync/sync_data_structure.h"

namespace qv::schema {

// Every value counts, objects and arrays included.
inline constexpr std::size_t kMaxSyncDocumentValues = 2'000'000;
// SQLite's own limit on the columns of a table.
inline constexpr std::size_t kMaxSyncRowColumns = 2000;

// The errors, and their order when a document has several, are those of
// SyncDataStructure::fromSerializedString; the limits above raise
// SyncDataFormatException before anything else is looked at.
SyncDataStructure readSyncDocument(std::string_view serialized);

}  // namespace qv::schema
