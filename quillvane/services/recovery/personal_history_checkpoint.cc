#include "quillvane/services/recovery/personal_history_checkpoint.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "base/async/background.h"
#include "base/ids/sha256.h"
#include "base/text/utf16_order.h"
#include "base/time/iso8601.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/database/database.h"

namespace qv::recovery {
namespace {

using Json = nlohmann::json;

constexpr char kFieldMissing[] = "Personal history field is missing.";
constexpr char kInvalidTimestamp[] = "Invalid Personal history timestamp.";
constexpr char kInvalidFlag[] = "Invalid Personal history flag.";

std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The value's text form: texts as they are, numbers in decimal notation.
std::string textOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::trunc(number) == number && std::abs(number) < 9.0e15) return std::to_string(static_cast<std::int64_t>(number));
    return value.dump();
  }
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();
}

std::string b64u(const std::string& text) {
  return crypto::b64UrlNoPad(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

const Json* present(const PersonalHistoryRow& row, const char* column) {
  if (!row.is_object()) return nullptr;
  const auto found = row.find(column);
  if (found == row.end() || found->is_null()) return nullptr;
  return &*found;
}

Json required(const PersonalHistoryRow& row, const char* column) {
  const Json* value = present(row, column);
  if (!value) throw crypto::FormatError(kFieldMissing);
  return b64u(textOf(*value));
}

Json optionalText(const PersonalHistoryRow& row, const char* column) {
  const Json* value = present(row, column);
  return value ? Json(b64u(textOf(*value))) : Json(nullptr);
}

bool isDecimalInteger(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t secondsOfInstant(Instant at) { return at.millis() / 1000; }

std::int64_t secondsOf(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::abs(number) > 9.0e18) throw crypto::FormatError(kInvalidTimestamp);
    return static_cast<std::int64_t>(std::trunc(number));
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (isDecimalInteger(text)) {
      try {
        return std::stoll(text);
      } catch (const std::exception&) {
        throw crypto::FormatError(kInvalidTimestamp);
      }
    }
    try {
      return secondsOfInstant(parseIso8601(text));
    } catch (const std::exception&) {
      throw crypto::FormatError(kInvalidTimestamp);
    }
  }
  throw crypto::FormatError(kInvalidTimestamp);
}

int flagOf(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0 ? 1 : 0;
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isnan(number)) throw crypto::FormatError(kInvalidFlag);
    return std::trunc(number) != 0 ? 1 : 0;
  }
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text == "0" || text == "false") return 0;
    if (text == "1" || text == "true") return 1;
  }
  throw crypto::FormatError(kInvalidFlag);
}

// An absent or null flag reads as 0 where the entry has no null form.
int flagOrZero(const PersonalHistoryRow& row, const char* column) {
  const Json* value = present(row, column);
  return value ? flagOf(*value) : 0;
}

Json digestEntry(const PersonalHistoryRow& row, const std::string& principal) {
  const Json* start = present(row, "start");
  const Json* end = present(row, "end");
  const Json* dekId = present(row, "dek_id");
  const Json* workspace = present(row, "workspace_id");
  const Json* billable = present(row, "is_billable");
  Json dataKey(nullptr);
  if (dekId) {
    std::string lower = textOf(*dekId);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    dataKey = b64u(lower);
  }
  Json workspaceEntry(nullptr);
  if (workspace && workspace->is_string() && !workspace->get<std::string>().empty()) {
    workspaceEntry = b64u(workspace->get<std::string>());
  }
  Json billableEntry(nullptr);
  if (billable) billableEntry = flagOf(*billable) == 1;
  if (!start) throw crypto::FormatError(kInvalidTimestamp);
  Json entry = Json::array();
  entry.push_back(required(row, "id"));
  entry.push_back(b64u(principal));
  entry.push_back(secondsOf(*start));
  entry.push_back(end ? Json(secondsOf(*end)) : Json(nullptr));
  entry.push_back(required(row, "title"));
  entry.push_back(optionalText(row, "body"));
  entry.push_back(optionalText(row, "category"));
  entry.push_back(optionalText(row, "project_key"));
  entry.push_back(optionalText(row, "project_key_canonical"));
  entry.push_back(flagOrZero(row, "is_deleted"));
  entry.push_back(required(row, "hlc"));
  entry.push_back(required(row, "node_id"));
  entry.push_back(required(row, "modified"));
  entry.push_back(flagOrZero(row, "is_encrypted"));
  entry.push_back(optionalText(row, "encrypted_payload"));
  entry.push_back(std::move(dataKey));
  entry.push_back(optionalText(row, "payload_hash"));
  entry.push_back("private");
  entry.push_back(std::move(workspaceEntry));
  entry.push_back(std::move(billableEntry));
  return entry;
}

std::string idTextOf(const PersonalHistoryRow& row) {
  const Json* id = present(row, "id");
  return id ? textOf(*id) : std::string();
}

Json jsonOf(const sql::Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  if (const auto* real = std::get_if<double>(&value)) return *real;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* blob = std::get_if<sql::Blob>(&value)) return std::string(blob->begin(), blob->end());
  return nullptr;
}

}  // namespace

std::int64_t personalHistorySecondsOf(const nlohmann::json& value) { return secondsOf(value); }

bool personalHistoryFlagOf(const nlohmann::json& value) { return flagOf(value) == 1; }

nlohmann::ordered_json PersonalHistoryCheckpoint::toJson() const {
  return {{"contract", kPersonalHistoryCheckpointContract},
          {"digest", digest},
          {"record_count", recordCount},
          {"tombstone_count", tombstoneCount}};
}

PersonalHistoryCheckpoint PersonalHistoryCheckpointCalculator::calculateFromRows(
    const std::string& canonicalPrincipalId, const std::vector<PersonalHistoryRow>& rows) {
  const std::string principal = trimmed(canonicalPrincipalId);
  if (principal.empty()) throw crypto::ArgumentError("canonicalPrincipalId", "must not be empty", canonicalPrincipalId);
  std::vector<std::pair<std::string, const PersonalHistoryRow*>> sorted;
  sorted.reserve(rows.size());
  for (const PersonalHistoryRow& row : rows) sorted.emplace_back(idTextOf(row), &row);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return compareUtf16(a.first, b.first) < 0; });
  Json entries = Json::array();
  PersonalHistoryCheckpoint checkpoint;
  for (const auto& [id, row] : sorted) {
    Json entry = digestEntry(*row, principal);
    if (entry[9] == 1) ++checkpoint.tombstoneCount;
    ++checkpoint.recordCount;
    entries.push_back(std::move(entry));
  }
  const std::string text = Json::array({kPersonalHistoryCheckpointContract, std::move(entries)}).dump();
  checkpoint.digest = sha256Hex(text);
  return checkpoint;
}

Task<std::vector<PersonalHistoryRow>> PersonalHistoryCheckpointCalculator::readPrivateRows(
    schema::Database& database) {
  auto read = [&database]() -> Task<sqlite::Rows> {
    return database.connection().select(
        "SELECT id, start, \"end\", title, body, category, project_key, project_key_canonical, is_deleted, hlc, "
        "node_id, modified, is_encrypted, encrypted_payload, dek_id, payload_hash, workspace_id, is_billable, "
        "visibility FROM epochs WHERE visibility = 'private' ORDER BY id ASC");
  };
  const sqlite::Rows stored = co_await database.withDeletedRecords(read);
  std::vector<PersonalHistoryRow> rows;
  rows.reserve(stored.size());
  for (const sqlite::Row& row : stored) {
    Json object = Json::object();
    for (std::size_t i = 0; i < row.size(); ++i) object[row.columns()[i]] = jsonOf(row.values()[i]);
    rows.push_back(std::move(object));
  }
  co_return rows;
}

Task<PersonalHistoryCheckpoint> PersonalHistoryCheckpointCalculator::calculate(std::string canonicalPrincipalId,
                                                                                schema::Database& database) {
  if (trimmed(canonicalPrincipalId).empty()) {
    throw crypto::ArgumentError("canonicalPrincipalId", "must not be empty", canonicalPrincipalId);
  }
  std::vector<PersonalHistoryRow> rows = co_await readPrivateRows(database);
  auto hash = [principal = std::move(canonicalPrincipalId), rows = std::move(rows)]() {
    return calculateFromRows(principal, rows);
  };
  co_return co_await runInBackground(std::move(hash));
}

}  // namespace qv::recovery
