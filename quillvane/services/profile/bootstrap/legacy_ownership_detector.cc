#include "quillvane/services/profile/bootstrap/legacy_ownership_detector.h"

#include <cctype>
#include <exception>
#include <string_view>
#include <system_error>
#include <variant>

#include "sql/sqlite/connection.h"

namespace qv {
namespace {

constexpr char kOwnerQuery[] =
    "SELECT DISTINCT canonical_id FROM users WHERE canonical_id IS NOT NULL AND TRIM(canonical_id) != ''";

std::string_view trimmed(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// SQL's TRIM drops only blanks; other white space is dropped here, so every
// id in the evidence is one a principal could be.
LegacyOwnershipEvidence evidenceFrom(const sqlite::Rows& rows) {
  LegacyOwnershipEvidence evidence;
  for (const sqlite::Row& row : rows) {
    const auto* text = std::get_if<std::string>(&row[0]);
    if (!text) continue;
    const std::string_view id = trimmed(*text);
    if (!id.empty()) evidence.canonicalIds.emplace(id);
  }
  return evidence;
}

}  // namespace

Task<LegacyOwnershipEvidence> LegacyOwnershipDetector::detect(query::QueryDatabase& database) {
  try {
    sqlite::Rows rows = co_await database.select(kOwnerQuery);
    co_return evidenceFrom(rows);
  } catch (const std::exception&) {
    co_return LegacyOwnershipEvidence{};
  }
}

LegacyOwnershipEvidence LegacyOwnershipDetector::detectFromSqliteFile(const std::filesystem::path& file) {
  try {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return {};
    // An absolute path can never be read as a "file:" URI by the wrapper.
    const std::filesystem::path absolute = std::filesystem::absolute(file);
    sqlite::Connection connection =
        sqlite::Connection::open(absolute, sqlite::OpenOptions{.mode = sqlite::OpenOptions::Mode::readOnly});
    return evidenceFrom(connection.query(kOwnerQuery));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace qv
