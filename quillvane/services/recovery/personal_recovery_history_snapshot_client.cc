#include "quillvane/services/recovery/personal_recovery_history_snapshot_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/text/utf16_order.h"
#include "quillvane/services/access/query_parameter.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;
using Failure = PersonalRecoveryHistorySnapshotException;

constexpr std::array<const char*, 13> kKeptMachineCodes = {"operation_not_found",
                                                          "operation_not_candidate_staged",
                                                          "candidate_coverage_unverified",
                                                          "owner_resolution_failed",
                                                          "scope_denied",
                                                          "invalid_request",
                                                          "invalid_cursor",
                                                          "cursor_binding_mismatch",
                                                          "snapshot_unavailable",
                                                          "history_changed",
                                                          "operation_authorization_denied",
                                                          "operation_authorization_invalid",
                                                          "operation_authorization_unavailable"};

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string machineCodeOf(const std::string& body) {
  const OJson document = OJson::parse(body, nullptr, false);
  if (document.is_object()) {
    const auto found = document.find("machine_code");
    if (found != document.end() && found->is_string()) {
      const std::string& code = found->get_ref<const std::string&>();
      if (std::find(kKeptMachineCodes.begin(), kKeptMachineCodes.end(), code) != kKeptMachineCodes.end()) return code;
    }
  }
  return "snapshot_request_failed";
}

// A page that breaks a rule: every such failure reads the same to the caller.
[[noreturn]] void malformedPage() { throw crypto::FormatError("Malformed Personal history snapshot page."); }

struct Page {
  PersonalHistorySnapshotManifest manifest;
  OJson records;
  std::optional<std::string> nextCursor;
};

Page readPage(const std::string& body, const std::string& operationId, const std::string& principal) {
  static constexpr std::array<const char*, 7> kKeys = {"contract", "scope",   "operation_id", "canonical_principal_id",
                                                      "manifest", "records", "next_cursor"};
  const OJson document = OJson::parse(body, nullptr, false);
  if (!document.is_object() || document.size() != kKeys.size()) malformedPage();
  for (const char* key : kKeys) {
    if (!document.contains(key)) malformedPage();
  }
  if (document["contract"] != kPersonalHistorySnapshotPageContract || document["scope"] != "personal" ||
      document["operation_id"] != operationId || document["canonical_principal_id"] != principal) {
    malformedPage();
  }
  Page page;
  page.manifest = PersonalHistorySnapshotManifest::fromJson(document["manifest"], operationId, principal);
  if (!document["records"].is_array()) malformedPage();
  page.records = document["records"];
  const OJson& cursor = document["next_cursor"];
  if (!cursor.is_null() && !isNonEmptyText(cursor)) malformedPage();
  if (cursor.is_string()) page.nextCursor = cursor.get<std::string>();
  return page;
}

void verifyComplete(const PersonalHistorySnapshotManifest& manifest,
                    const std::vector<PersonalEncryptedHistoryRecord>& records) {
  const auto tombstones = std::count_if(records.begin(), records.end(), [](const auto& r) { return r.isDeleted; });
  if (static_cast<std::int64_t>(records.size()) != manifest.recordCount || tombstones != manifest.tombstoneCount) {
    throw Failure::countMismatch();
  }
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (compareUtf16(records[i - 1].recordId, records[i].recordId) >= 0) throw Failure::orderMismatch();
  }
  if (personalHistoryManifestIdentity(manifest, records) != manifest.manifestId) throw Failure::manifestMismatch();
}

}  // namespace

PersonalRecoveryHistorySnapshotClient::PersonalRecoveryHistorySnapshotClient(std::shared_ptr<QuillvaneApiService> api,
                                                                             std::size_t pageSize)
    : api_(std::move(api)), page_size_(pageSize) {}

std::string PersonalRecoveryHistorySnapshotClient::pageTarget(const std::string& operationId,
                                                              const std::string* cursor) const {
  std::string target = std::string(kPersonalHistorySnapshotPath) + "?" +
                       access::queryParameter("operation_id", operationId) + "&" +
                       access::queryParameter("scope", "personal") + "&" +
                       access::queryParameter("page_size", std::to_string(page_size_));
  if (cursor) target += "&" + access::queryParameter("cursor", *cursor);
  return target;
}

Task<PersonalRecoveryHistorySnapshot> PersonalRecoveryHistorySnapshotClient::fetch(std::string canonicalPrincipalId,
                                                                                   std::string operationId) {
  if (!isRecoveryUuidText(operationId) || isBlank(canonicalPrincipalId)) throw Failure::invalidRequest();
  const std::string operation = lowered(std::move(operationId));
  const std::string& principal = canonicalPrincipalId;

  std::optional<std::string> cursor;
  std::set<std::string> seenCursors;
  std::vector<PersonalEncryptedHistoryRecord> records;
  std::optional<PersonalHistorySnapshotManifest> manifest;
  while (true) {
    const std::string target = pageTarget(operation, cursor ? &*cursor : nullptr);
    const HttpResponse response = co_await api_->authenticatedSyncGet(target);
    if (response.status < 200 || response.status >= 300) {
      throw Failure::requestFailed(machineCodeOf(response.body), response.status);
    }
    bool malformed = false;
    try {
      Page page = readPage(response.body, operation, principal);
      if (manifest && !manifest->isSameManifest(page.manifest)) malformedPage();
      if (!manifest) manifest = std::move(page.manifest);
      // The cursor guard alone does not end a server that keeps paging with
      // fresh cursors: no page may be larger than asked for, and the pages
      // together no larger than the manifest says.
      if (page.records.size() > page_size_) malformedPage();
      if (records.size() + page.records.size() > static_cast<std::size_t>(manifest->recordCount)) malformedPage();
      const std::set<std::string> aliases = manifest->aliasSet();
      for (const OJson& element : page.records) {
        if (!element.is_object()) malformedPage();
        records.push_back(PersonalEncryptedHistoryRecord::fromServerJson(element, principal, aliases));
      }
      if (page.nextCursor && !seenCursors.insert(*page.nextCursor).second) malformedPage();
      cursor = std::move(page.nextCursor);
    } catch (const crypto::FormatError&) {
      malformed = true;
    }
    if (malformed) throw Failure::malformedResponse();
    if (!cursor) break;
  }
  verifyComplete(*manifest, records);
  co_return PersonalRecoveryHistorySnapshot{std::move(*manifest), std::move(records)};
}

}  // namespace qv::recovery
