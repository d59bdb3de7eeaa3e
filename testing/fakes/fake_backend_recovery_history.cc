// The fake backend's Personal history snapshot: pages behind cursors, and a
// manifest id computed with its own canonical form and SHA-256, so what the
// client verifies is checked against a second implementation.
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/fakes/fake_backend.h"
#include "testing/fakes/fake_digest.h"

namespace qv::test {

namespace {

using OJson = nlohmann::ordered_json;

std::string historyParam(const FakeHttpRequest& request, const std::string& name) {
  const auto found = request.params.find(name);
  return found == request.params.end() ? std::string() : found->second;
}

OJson manifestOf(const FakeBackend::HistorySnapshotScript& script, const std::string& digest) {
  std::int64_t tombstones = 0;
  for (const OJson& record : script.records) {
    if (record.value("is_deleted", false)) ++tombstones;
  }
  OJson manifest = {{"contract", "personal_history_snapshot_manifest.v1"},
                    {"scope", "personal"},
                    {"operation_id", script.operationId},
                    {"canonical_principal_id", script.principal},
                    {"recognized_local_owner_aliases", script.aliases},
                    {"history_checkpoint",
                     {{"contract", "personal_history_checkpoint.v1"},
                      {"digest", digest},
                      {"record_count", static_cast<std::int64_t>(script.records.size())},
                      {"tombstone_count", tombstones}}}};
  OJson identity = manifest;
  identity["records"] = script.records;
  manifest["manifest_id"] = fakeSha256Hex(fakeCanonical(identity));
  return manifest;
}

FakeHttpResponse historyError(int status, const std::string& code) {
  return FakeHttpResponse::json(status, {{"detail", "Refused"}, {"machine_code", code}});
}

}  // namespace

void FakeBackend::enableRecoveryHistorySnapshot(HistorySnapshotScript script) {
  {
    std::lock_guard lock(mutex_);
    history_snapshot_ = std::make_shared<HistorySnapshotScript>(std::move(script));
  }
  server_.on("GET", kHistorySnapshotPath, [this](const FakeHttpRequest& request) { return answerHistorySnapshot(request); });
}

FakeHttpResponse FakeBackend::answerHistorySnapshot(const FakeHttpRequest& request) {
  const auto header = request.header("Authorization");
  if (!header || header->rfind("Bearer ", 0) != 0) return historyError(401, "not_authenticated");
  std::lock_guard lock(mutex_);
  const HistorySnapshotScript& script = *history_snapshot_;
  if (historyParam(request, "operation_id") != script.operationId) return historyError(404, "operation_not_found");
  if (historyParam(request, "scope") != "personal") return historyError(400, "invalid_request");
  const std::string sizeText = historyParam(request, "page_size");
  std::size_t pageSize = 0;
  try {
    pageSize = static_cast<std::size_t>(std::stoul(sizeText));
  } catch (...) {
    return historyError(400, "invalid_request");
  }
  if (pageSize == 0 || pageSize > 100) return historyError(400, "invalid_request");
  if (script.singlePage) pageSize = std::max<std::size_t>(script.records.size(), 1);
  std::size_t offset = 0;
  const std::string cursor = historyParam(request, "cursor");
  if (request.params.count("cursor") != 0) {
    if (cursor.rfind("page-", 0) != 0) return historyError(400, "invalid_cursor");
    try {
      offset = static_cast<std::size_t>(std::stoul(cursor.substr(5)));
    } catch (...) {
      return historyError(400, "invalid_cursor");
    }
    if (offset == 0 || offset > script.records.size()) return historyError(400, "invalid_cursor");
  }
  const std::size_t end = std::min(script.records.size(), offset + pageSize);
  const int page = static_cast<int>(offset / std::max<std::size_t>(pageSize, 1)) + 1;
  OJson records = OJson::array();
  for (std::size_t i = offset; i < end; ++i) records.push_back(script.records[i]);
  OJson next = nullptr;
  if (end < script.records.size()) next = "page-" + std::to_string(end);
  // The second page points back at itself: a loop only the client can end.
  if (script.repeatCursor && page == 2) next = "page-" + std::to_string(offset);
  const std::string digest =
      page == script.changedManifestPage ? std::string(64, 'd') : script.checkpointDigest;
  OJson body = {{"contract", "personal_history_snapshot_page.v1"},
                {"scope", "personal"},
                {"operation_id", script.operationId},
                {"canonical_principal_id", script.principal},
                {"manifest", manifestOf(script, digest)},
                {"records", std::move(records)},
                {"next_cursor", std::move(next)}};
  return FakeHttpResponse::json(200, body);
}

}  // namespace qv::test
