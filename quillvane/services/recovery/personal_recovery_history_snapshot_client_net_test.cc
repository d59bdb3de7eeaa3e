// The history snapshot client against the loopback backend: paging, the
// cursor and size guards, manifest equality across pages, counts, order and
// identity, and how refusals and broken answers surface.
#include "quillvane/services/recovery/personal_recovery_history_snapshot_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quillvane/services/access/testing/portal_api_world.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;
using Script = qv::test::FakeBackend::HistorySnapshotScript;

constexpr char kOperation[] = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
constexpr char kDek[] = "3b241101-e2bb-4255-8caf-4136c566a962";

OJson record(int index, bool deleted = false) {
  char id[16];
  std::snprintf(id, sizeof id, "r%04d", index);
  return {{"contract", "encrypted_personal_history_record.v1"},
          {"record_id", id},
          {"canonical_principal_id", "alice"},
          {"owner_alias_id", "u1"},
          {"start", 1704067200 + index},
          {"end", nullptr},
          {"project_key", nullptr},
          {"project_key_canonical", nullptr},
          {"is_deleted", deleted},
          {"hlc", "hlc-" + std::to_string(index)},
          {"node_id", "node"},
          {"modified", "m"},
          {"is_encrypted", true},
          {"encrypted_payload", "sealed-" + std::to_string(index)},
          {"dek_id", kDek},
          {"payload_id", "hash"},
          {"visibility", "private"},
          {"workspace_id", nullptr},
          {"is_billable", nullptr}};
}

std::vector<OJson> records(int count) {
  std::vector<OJson> list;
  for (int i = 0; i < count; ++i) list.push_back(record(i, i % 7 == 3));
  return list;
}

class HistorySnapshot : public ::testing::Test {
 protected:
  Script script(std::vector<OJson> served) {
    Script s;
    s.operationId = kOperation;
    s.principal = "alice";
    s.aliases = {"u1", "u2"};
    s.records = std::move(served);
    return s;
  }
  PersonalRecoveryHistorySnapshot fetch(const std::string& principal = "alice",
                                        const std::string& operation = kOperation) {
    PersonalRecoveryHistorySnapshotClient client(world_.api());
    return runTask(client.fetch(principal, operation));
  }
  // The exception's code and message, or "(fetched)".
  std::pair<std::string, std::string> failure(const std::string& principal = "alice",
                                              const std::string& operation = kOperation) {
    try {
      fetch(principal, operation);
    } catch (const PersonalRecoveryHistorySnapshotException& error) {
      return {error.code(), error.message()};
    }
    return {"(fetched)", ""};
  }
  std::size_t requests() { return world_.backend().countOf("GET", qv::test::FakeBackend::kHistorySnapshotPath); }

  access::test::PortalApiWorld world_{"alice"};
};

TEST_F(HistorySnapshot, AnEmptyHistoryIsOnePageWithoutRecords) {
  world_.backend().enableRecoveryHistorySnapshot(script({}));
  const PersonalRecoveryHistorySnapshot snapshot = fetch();
  EXPECT_TRUE(snapshot.records.empty());
  EXPECT_EQ(snapshot.manifest.recordCount, 0);
  EXPECT_EQ(requests(), 1u);
  const auto sent = world_.backend().requestsTo("GET", qv::test::FakeBackend::kHistorySnapshotPath);
  EXPECT_EQ(sent[0].query, std::string("operation_id=") + kOperation + "&scope=personal&page_size=100");
}

TEST_F(HistorySnapshot, ThreePagesAreJoinedInOrderAndVerified) {
  world_.backend().enableRecoveryHistorySnapshot(script(records(250)));
  const PersonalRecoveryHistorySnapshot snapshot = fetch();
  ASSERT_EQ(snapshot.records.size(), 250u);
  EXPECT_EQ(snapshot.records.front().recordId, "r0000");
  EXPECT_EQ(snapshot.records.back().recordId, "r0249");
  EXPECT_EQ(requests(), 3u);
  const auto sent = world_.backend().requestsTo("GET", qv::test::FakeBackend::kHistorySnapshotPath);
  EXPECT_NE(sent[2].query.find("&cursor=page-200"), std::string::npos) << sent[2].query;
}

TEST_F(HistorySnapshot, BrokenAnswersAreMalformedOrMismatched) {
  const struct {
    const char* name;
    std::function<void(Script&)> edit;
    const char* code;
    std::size_t requests;
  } cases[] = {
      {"repeated cursor", [](Script& s) { s.repeatCursor = true; }, "malformed_snapshot_response", 2},
      {"manifest differs on page 2", [](Script& s) { s.changedManifestPage = 2; }, "malformed_snapshot_response", 2},
      {"page of 101", [](Script& s) { s.records = records(101); s.singlePage = true; }, "malformed_snapshot_response", 1},
      {"duplicate id",
       [](Script& s) {
         s.records[150] = s.records[149];
       },
       "snapshot_order_mismatch", 3},
      {"descending ids", [](Script& s) { std::swap(s.records[10], s.records[11]); }, "snapshot_order_mismatch", 3},
      {"unknown owner", [](Script& s) { s.records[5]["owner_alias_id"] = "u9"; }, "malformed_snapshot_response", 1},
  };
  for (const auto& c : cases) {
    qv::test::FakeBackend& backend = world_.backend();
    Script s = script(records(250));
    c.edit(s);
    const std::size_t before = requests();
    backend.enableRecoveryHistorySnapshot(s);
    const auto [code, message] = failure();
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(requests() - before, c.requests) << c.name;
  }
}

TEST_F(HistorySnapshot, ACountThatDisagreesWithTheRecordsIsIncomplete) {
  // The fake counts what it serves; a server whose pages lose a record shows
  // as too few records for the manifest.
  Script s = script(records(3));
  world_.backend().enableRecoveryHistorySnapshot(s);
  const HttpResponse served = runTask(world_.api()->authenticatedSyncGet(
      std::string("/recovery/personal-history-snapshot/?operation_id=") + kOperation + "&scope=personal&page_size=100"));
  OJson page = OJson::parse(served.body);
  page["records"].erase(page["records"].begin());
  world_.backend().script("GET", qv::test::FakeBackend::kHistorySnapshotPath, qv::test::FakeHttpResponse::json(200, page));
  EXPECT_EQ(failure(), std::make_pair(std::string("snapshot_count_mismatch"),
                                      std::string("Personal recovery history response was incomplete.")));
}

TEST_F(HistorySnapshot, RefusalsKeepTheServerCodeOrBecomeRequestFailed) {
  world_.backend().enableRecoveryHistorySnapshot(script(records(1)));
  world_.backend().script("GET", qv::test::FakeBackend::kHistorySnapshotPath,
                          qv::test::FakeBackend::apiError(404, "operation_not_found"));
  EXPECT_EQ(failure(), std::make_pair(std::string("operation_not_found"),
                                      std::string("Personal recovery history snapshot failed (404).")));
  world_.backend().script("GET", qv::test::FakeBackend::kHistorySnapshotPath, qv::test::FakeBackend::html(502));
  EXPECT_EQ(failure(), std::make_pair(std::string("snapshot_request_failed"),
                                      std::string("Personal recovery history snapshot failed (502).")));
  world_.backend().script("GET", qv::test::FakeBackend::kHistorySnapshotPath,
                          qv::test::FakeBackend::apiError(409, "something_else"));
  EXPECT_EQ(failure().first, "snapshot_request_failed");
}

TEST_F(HistorySnapshot, AnUpperCaseOperationIdIsSentInLowerCaseAndABlankPrincipalIsRefusedUnsent) {
  world_.backend().enableRecoveryHistorySnapshot(script(records(2)));
  std::string upper = kOperation;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(fetch("alice", upper).records.size(), 2u);
  EXPECT_EQ(failure("   "), std::make_pair(std::string("invalid_snapshot_request"),
                                           std::string("Personal recovery history request is invalid.")));
  EXPECT_EQ(failure("alice", "not-a-uuid").first, "invalid_snapshot_request");
  EXPECT_EQ(requests(), 1u);
}

}  // namespace
}  // namespace qv::recovery
