// Reads a sync document's serialized text straight into a changeset: the
// gzip stream is inflated piece by piece and the JSON is read as events, so
// neither the whole text nor a JSON tree is ever held. Memory stays bounded
// by the limits below: a document with more than kMaxSyncDocumentValues JSON
// values, a text longer than kMaxSyncTextBytes, rows that would take more
// than kMaxSyncDocumentRowBytes, or a row with more columns than SQLite
// allows, is refused as soon as it shows, and a value in a place the layout
// does not allow stops the building of rows at once (the rest is only
// checked, not kept).
#pragma once

#include <cstddef>
#include <string_view>

#include "quillvane_schema/sync/sync_data_structure.h"

namespace qv::schema {

// Every value counts, objects and arrays included.
inline constexpr std::size_t kMaxSyncDocumentValues = 2'000'000;
// SQLite's own limit on the columns of a table.
inline constexpr std::size_t kMaxSyncRowColumns = 2000;
// The longest text (a name or a value, in UTF-8 bytes once unescaped): far
// above any column this system syncs.
inline constexpr std::size_t kMaxSyncTextBytes = std::size_t{8} << 20;
// The most the rows read may take in memory, counted as the texts they hold
// plus a fixed cost per value, row and table.
inline constexpr std::size_t kMaxSyncDocumentRowBytes = std::size_t{160} << 20;

struct SyncDocumentLimits {
  std::size_t textBytes = kMaxSyncTextBytes;
  std::size_t rowBytes = kMaxSyncDocumentRowBytes;
};

// The errors, and their order when a document has several, are those of
// SyncDataStructure::fromSerializedString; the limits above raise
// SyncDataFormatException before anything else is looked at.
SyncDataStructure readSyncDocument(std::string_view serialized, const SyncDocumentLimits& limits = {});

}  // namespace qv::schema
