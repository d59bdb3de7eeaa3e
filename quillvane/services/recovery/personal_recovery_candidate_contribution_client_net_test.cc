// The candidate contribution client against the loopback recovery service:
// uploads in pages of 100 and their verified download, what a repeated
// upload sends, the authorization's, status's, receipt's and page's checks,
// and how refusals surface.
#include "quillvane/services/recovery/personal_recovery_candidate_contribution_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quillvane/services/access/testing/portal_api_world.h"
#include "testing/fakes/fake_base64url.h"
#include "testing/fakes/fake_digest.h"
#include "testing/fakes/fake_recovery_service.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;
using Route = qv::test::FakeRecoveryService::CandidateRoute;
using Edit = std::function<void(OJson&, const qv::test::FakeHttpRequest&)>;

constexpr char kPrincipal[] = "alice";
constexpr char kOperationA[] = "1a000000-0000-4000-8000-00000000000a";
constexpr char kOperationB[] = "1b000000-0000-4000-8000-00000000000b";
constexpr char kSourceUmk[] = "50000000-0000-4000-8000-000000000005";
constexpr char kUmkA[] = "a1000000-0000-4000-8000-0000000000a1";
constexpr char kDekA[] = "a2000000-0000-4000-8000-0000000000a2";
constexpr char kUmkB[] = "b1000000-0000-4000-8000-0000000000b1";
constexpr char kDekB[] = "b2000000-0000-4000-8000-0000000000b2";
const std::string kCheckpoint(64, 'c');

PersonalEncryptedHistoryRecord recordOf(int index, const std::string& dekId = kDekA) {
  char id[16];
  std::snprintf(id, sizeof id, "r%04d", index);
  PersonalEncryptedHistoryRecord record;
  record.recordId = id;
  record.canonicalPrincipalId = kPrincipal;
  record.ownerAliasId = index % 2 ? "u2" : "u1";
  record.start = 1'704'067'200 + index;
  record.end = record.start + 60;
  record.isDeleted = index % 9 == 4;
  record.hlc = "hlc-" + std::to_string(index);
  record.nodeId = "node";
  record.modified = "2026-01-01T00:00:00Z";
  record.encryptedPayload = "sealed-" + std::to_string(index);
  record.dekId = dekId;
  record.payloadId = "hash-" + std::to_string(index);
  return record;
}

std::vector<PersonalEncryptedHistoryRecord> recordsOf(int count, const std::string& dekId = kDekA) {
  std::vector<PersonalEncryptedHistoryRecord> list;
  for (int i = 0; i < count; ++i) list.push_back(recordOf(i, dekId));
  return list;
}

Task<bool> stillCurrent() { co_return true; }
Task<bool> noLongerCurrent() { co_return false; }

// The code of the failure `body` ends in, or "accepted".
template <class Body>
std::string codeOf(Body body) {
  try {
    body();
  } catch (const PersonalRecoveryCandidateResolutionException& error) {
    return error.code();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "accepted";
}

// The competing set's digest made again after an edit, so that only the
// edited rule can refuse it.
void redigest(OJson& document) {
  OJson& set = document["competing_set"];
  set.erase("digest");
  set["digest"] = qv::test::fakeDigestOf(set);
}

class CandidateContribution : public ::testing::Test {
 protected:
  CandidateContribution() {
    fake_.addCompetingSet(kPrincipal, {"u1", "u2"},
                          {{kOperationA, kSourceUmk, kUmkA, kDekA, "Work laptop", "Access Code"},
                           {kOperationB, kSourceUmk, kUmkB, kDekB, "Home desktop", "Access Password"}});
  }

  PersonalRecoveryCandidateAuthorization authorize(const std::string& id = kOperationA) {
    return runTask(client_.authorize(id));
  }
  PersonalRecoveryCandidateContributionReceipt upload(const std::vector<PersonalEncryptedHistoryRecord>& records,
                                                      const std::string& id = kOperationA) {
    return runTask(client_.upload(authorize(id), kCheckpoint, records, stillCurrent));
  }
  std::vector<PersonalEncryptedHistoryRecord> fetch(const PersonalRecoveryCandidateContributionReceipt& receipt,
                                                    const std::string& id = kOperationA) {
    return runTask(client_.fetch(authorize(id), receipt)).records;
  }

  access::test::PortalApiWorld api_{kPrincipal};
  qv::test::FakeRecoveryService fake_{api_.backend()};
  PersonalRecoveryCandidateContributionClient client_{api_.api()};
};

TEST_F(CandidateContribution, AHistoryGoesUpInPagesOfAHundredAndComesBackVerified) {
  struct Case {
    int records;
    std::vector<std::size_t> pageSizes;
  };
  const std::vector<Case> cases = {{0, {0}}, {100, {100}}, {101, {100, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    qv::test::FakeRecoveryService fake(api_.backend());
    fake.addCompetingSet(kPrincipal, {"u1", "u2"},
                         {{kOperationA, kSourceUmk, kUmkA, kDekA}, {kOperationB, kSourceUmk, kUmkB, kDekB}});
    // Given in reverse: uploaded sorted by record id.
    std::vector<PersonalEncryptedHistoryRecord> given = recordsOf(c.records);
    std::reverse(given.begin(), given.end());
    const auto receipt = upload(given);
    const std::vector<OJson> pages = fake.candidatePages(kOperationA);
    ASSERT_EQ(pages.size(), c.pageSizes.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i]["page_index"], i);
      EXPECT_EQ(pages[i]["records"].size(), c.pageSizes[i]);
      EXPECT_EQ(pages[i]["binding"]["page_count"], c.pageSizes.size());
    }
    if (c.records > 0) {
      EXPECT_EQ(pages.front()["records"][0]["record_id"], "r0000");
    }
    EXPECT_EQ(receipt.pageCount(), static_cast<std::int64_t>(c.pageSizes.size()));
    EXPECT_EQ(receipt.recordCount(), c.records);
    EXPECT_EQ(receipt.document()["tombstone_count"], c.records > 4 ? (c.records - 5) / 9 + 1 : 0);

    const std::optional<PersonalRecoveryCandidateContributionReceipt> current =
        runTask(client_.currentReceipt(authorize()));
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->document(), receipt.document());
    EXPECT_EQ(fetch(receipt), recordsOf(c.records));
    EXPECT_EQ(fake.candidateCount(Route::fetch), c.pageSizes.size());
  }
}

TEST_F(CandidateContribution, ARepeatedUploadSendsTheSameIdAndPageDigests) {
  const auto first = upload(recordsOf(150));
  const auto second = upload(recordsOf(150));
  EXPECT_EQ(first.contributionId(), second.contributionId());
  EXPECT_EQ(first.contributionId(), personalCandidateContributionId(kOperationA, authorize().competingSetDigest,
                                                                    kCheckpoint));
  const std::vector<OJson> pages = fake_.candidatePages(kOperationA);
  ASSERT_EQ(pages.size(), 4u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(pages[i]["contribution_id"], pages[i + 2]["contribution_id"]);
    EXPECT_EQ(pages[i]["page_digest"], pages[i + 2]["page_digest"]);
  }
  // Another history of the same operation is another contribution.
  const auto other = runTask(client_.upload(authorize(), std::string(64, 'd'), recordsOf(3), stillCurrent));
  EXPECT_NE(other.contributionId(), first.contributionId());
}

TEST_F(CandidateContribution, AnUpperCaseOperationIdIsSentAsGivenAndKeptInLowerCase) {
  std::string upper = kOperationB;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const PersonalRecoveryCandidateAuthorization authorization = authorize(upper);
  EXPECT_EQ(authorization.operationId, kOperationB);
  EXPECT_EQ(authorization.label, "Home desktop");
  EXPECT_EQ(authorization.accessMethod, "Access Password");
  EXPECT_EQ(authorization.operationIds(), (std::vector<std::string>{kOperationA, kOperationB}));
  EXPECT_EQ(fake_.candidateTargets(Route::authorization).back(),
            "/portal/personal-recovery/operations/" + upper + "/candidate-contribution-authorization/");
  const auto receipt = runTask(client_.upload(authorization, kCheckpoint, recordsOf(2, kDekB), stillCurrent));
  EXPECT_EQ(receipt.operationId(), kOperationB);
  // An id that is no UUID never reaches the server.
  const std::size_t asked = fake_.candidateTargets(Route::authorization).size();
  EXPECT_EQ(codeOf([&] { authorize("../" + std::string(kOperationA)); }), kMalformedCandidateResolution);
  EXPECT_EQ(fake_.candidateTargets(Route::authorization).size(), asked);
}

TEST_F(CandidateContribution, AnAuthorizationIsCheckedAgainstItsCompetingSet) {
  const std::string ok = "accepted";
  const std::string bad = kMalformedCandidateResolution;
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  const auto entries = [](OJson& d) -> OJson& { return d["competing_set"]["operations"]; };
  const std::vector<Case> cases = {
      {"as served", [](OJson&, const auto&) {}, ok},
      {"a set of one", [&](OJson& d, const auto&) { entries(d).erase(1); redigest(d); }, bad},
      {"an entry with a fifth key", [&](OJson& d, const auto&) { entries(d)[1]["state"] = "staging"; redigest(d); },
       bad},
      {"a value that is no UUID",
       [&](OJson& d, const auto&) { entries(d)[1]["source_umk_key_id"] = "umk-1"; redigest(d); }, bad},
      {"entries out of order",
       [&](OJson& d, const auto&) {
         std::swap(entries(d)[0], entries(d)[1]);
         redigest(d);
       },
       bad},
      {"two equal ids",
       [&](OJson& d, const auto&) {
         entries(d)[1]["operation_id"] = entries(d)[0]["operation_id"];
         redigest(d);
       },
       bad},
      {"no entry for the operation",
       [&](OJson& d, const auto&) {
         entries(d)[0]["operation_id"] = "1c000000-0000-4000-8000-00000000000c";
         std::swap(entries(d)[0], entries(d)[1]);
         redigest(d);
       },
       bad},
      {"an entry with another candidate key",
       [&](OJson& d, const auto&) { entries(d)[0]["candidate_umk_key_id"] = kUmkB; redigest(d); }, bad},
      {"a digest of something else", [](OJson& d, const auto&) { d["competing_set"]["digest"] = std::string(64, 'e'); },
       bad},
      {"a label of 80 characters", [](OJson& d, const auto&) { d["candidate_label"]["label"] = std::string(80, 'L'); },
       ok},
      {"80 characters of two bytes each",
       [](OJson& d, const auto&) {
         std::string text;
         for (int i = 0; i < 80; ++i) text += "\xc3\xa9";
         d["candidate_label"]["access_method"] = text;
       },
       ok},
      {"a label of 81 characters", [](OJson& d, const auto&) { d["candidate_label"]["label"] = std::string(81, 'L'); },
       bad},
      {"an empty access method", [](OJson& d, const auto&) { d["candidate_label"]["access_method"] = ""; }, bad},
      {"not authorized", [](OJson& d, const auto&) { d["authorized"] = false; }, bad},
      {"another scope", [](OJson& d, const auto&) { d["scope"] = "team"; }, bad},
      {"another operation", [](OJson& d, const auto&) { d["operation_id"] = kOperationB; }, bad},
      {"a set of another principal",
       [](OJson& d, const auto&) {
         d["competing_set"]["canonical_principal_id"] = "mallory";
         redigest(d);
       },
       bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.editCandidateDocuments(Route::authorization, c.edit);
    EXPECT_EQ(codeOf([&] { authorize(); }), c.expected);
  }
}

TEST_F(CandidateContribution, TheStatusGivesAReceiptOnlyWhenComplete) {
  EXPECT_EQ(runTask(client_.currentReceipt(authorize())), std::nullopt);  // "missing" without receipt
  const auto receipt = upload(recordsOf(5));
  const auto edited = [&](Edit edit) {
    fake_.editCandidateDocuments(Route::status, std::move(edit));
    return codeOf([&] { runTask(client_.currentReceipt(authorize())); });
  };
  const std::string bad = kMalformedCandidateResolution;
  EXPECT_EQ(edited([](OJson& d, const auto&) { d["state"] = "receiving"; }), bad);  // a receipt while receiving
  EXPECT_EQ(edited([](OJson& d, const auto&) {
              d["state"] = "receiving";
              d.erase("receipt");
            }),
            "accepted");
  EXPECT_EQ(edited([](OJson& d, const auto&) { d["state"] = "done"; }), bad);
  EXPECT_EQ(edited([](OJson& d, const auto&) { d["competing_set_digest"] = std::string(64, 'e'); }), bad);
  EXPECT_EQ(edited([](OJson& d, const auto&) { d["receipt"] = nullptr; }), bad);  // complete without one
}

TEST_F(CandidateContribution, AReceiptIsReadStrictlyAgainstItsAuthorization) {
  const auto receipt = upload(recordsOf(150));
  const PersonalRecoveryCandidateAuthorization authorization = authorize();
  const PersonalRecoveryCandidateAuthorization other = authorize(kOperationB);
  struct Case {
    const char* name;
    std::function<void(OJson&)> edit;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as issued", [](OJson&) {}, true},
      {"a 13th key", [](OJson& d) { d["note"] = "x"; }, false},
      {"page_count 0", [](OJson& d) { d["page_count"] = 0; }, false},
      {"tombstones above records", [](OJson& d) { d["tombstone_count"] = 151; }, false},
      {"a count as a real", [](OJson& d) { d["record_count"] = 150.0; }, false},
      {"more records than its pages hold", [](OJson& d) { d["record_count"] = 201; }, false},
      {"exactly what its pages hold", [](OJson& d) { d["record_count"] = 200; }, true},
      {"a contribution id that is no UUID", [](OJson& d) { d["contribution_id"] = "c-1"; }, false},
      {"an upper-case digest", [](OJson& d) { d["manifest_digest"] = std::string(64, 'A'); }, false},
      {"another candidate DEK", [](OJson& d) { d["candidate_personal_dek_id"] = kDekB; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OJson document = receipt.document();
    c.edit(document);
    EXPECT_EQ(codeOf([&] { PersonalRecoveryCandidateContributionReceipt::parse(document, authorization); }),
              c.accepted ? "accepted" : kMalformedCandidateResolution);
  }
  EXPECT_EQ(codeOf([&] { PersonalRecoveryCandidateContributionReceipt::parse(receipt.document(), other); }),
            kMalformedCandidateResolution);
}

TEST_F(CandidateContribution, ADownloadStopsAtTheFirstPageThatDoesNotFit) {
  const auto receipt = upload(recordsOf(150));
  const auto cursorTo = [](const OJson& page, std::int64_t index) {
    const OJson cursor = {{"contract", "personal_recovery_candidate_contribution_cursor.v1"},
                          {"operation_id", page["operation_id"]},
                          {"contribution_id", page["contribution_id"]},
                          {"competing_set_digest", page["competing_set_digest"]},
                          {"next_page_index", index}};
    return qv::test::fakeBase64Url(cursor.dump());
  };
  const auto onPage = [](std::int64_t index, std::function<void(OJson&)> edit) -> Edit {
    return [index, edit](OJson& page, const auto&) {
      if (page["page_index"] == index) edit(page);
    };
  };
  const auto redigestPage = [](OJson& page) {
    page["page_digest"] = qv::test::fakeDigestOf(OJson::array(
        {"personal_recovery_candidate_contribution_page.v1", kPrincipal, page["operation_id"], page["contribution_id"],
         page["competing_set_digest"], page["page_index"], page["records"]}));
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
    std::size_t requests;
  };
  const std::string bad = kMalformedCandidateResolution;
  const std::vector<Case> cases = {
      {"as served", Edit(), "accepted", 2},
      {"a padded cursor",
       onPage(0,
              [&](OJson& p) {
                std::string cursor = p["next_cursor"].get<std::string>();
                while (cursor.size() % 4 != 0) cursor += "=";
                p["next_cursor"] = cursor;
              }),
       "accepted", 2},
      {"a page of 101 records",
       onPage(1,
              [&](OJson& p) {
                while (p["records"].size() < 101) p["records"].push_back(p["records"][0]);
                redigestPage(p);
              }),
       bad, 2},
      {"a cursor on the last page", onPage(1, [&](OJson& p) { p["next_cursor"] = cursorTo(p, 2); }), bad, 2},
      {"no cursor before the last page", onPage(0, [](OJson& p) { p["next_cursor"] = nullptr; }), bad, 1},
      {"a cursor to another page", onPage(0, [&](OJson& p) { p["next_cursor"] = cursorTo(p, 2); }), bad, 1},
      {"a cursor that is not base64url", onPage(0, [](OJson& p) { p["next_cursor"] = "not a cursor!"; }), bad, 1},
      {"another page index", onPage(1, [](OJson& p) { p["page_index"] = 2; }), bad, 2},
      {"an embedded receipt that differs",
       onPage(1, [](OJson& p) { p["receipt"]["tombstone_count"] = p["receipt"]["tombstone_count"].get<int>() - 1; }),
       bad, 2},
      {"a page digest of other records", onPage(0, [](OJson& p) { p["records"].erase(0); }), bad, 1},
      {"an eleventh key", onPage(0, [](OJson& p) { p["extra"] = true; }), bad, 1},
      {"a record of another DEK, digested",
       onPage(1,
              [&](OJson& p) {
                p["records"][0]["dek_id"] = kDekB;
                redigestPage(p);
              }),
       bad, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = fake_.candidateCount(Route::fetch);
    fake_.editCandidateDocuments(Route::fetch, c.edit);
    std::vector<PersonalEncryptedHistoryRecord> got;
    EXPECT_EQ(codeOf([&] { got = fetch(receipt); }), c.expected);
    EXPECT_EQ(fake_.candidateCount(Route::fetch) - before, c.requests);
    if (c.expected == "accepted") {
      EXPECT_EQ(got, recordsOf(150));
    }
  }
}

TEST_F(CandidateContribution, ADownloadBringingMoreRecordsThanItsReceiptStopsAtOnce) {
  upload(recordsOf(150));
  // The server claims three pages for the same 150 records and then sends a
  // second full page: 200 records are more than the receipt states.
  const auto threePages = [](OJson& receipt) { receipt["page_count"] = 3; };
  fake_.editCandidateDocuments(Route::status, [&](OJson& d, const auto&) { threePages(d["receipt"]); });
  const auto receipt = runTask(client_.currentReceipt(authorize()));
  ASSERT_TRUE(receipt.has_value());
  fake_.editCandidateDocuments(Route::fetch, [&](OJson& page, const auto&) {
    threePages(page["receipt"]);
    if (page["page_index"] != 1) return;
    for (int i = 0; page["records"].size() < 100; ++i) {
      OJson extra = page["records"][0];
      extra["record_id"] = "s" + std::to_string(1000 + i);
      page["records"].push_back(extra);
    }
    page["page_digest"] = qv::test::fakeDigestOf(OJson::array(
        {"personal_recovery_candidate_contribution_page.v1", kPrincipal, page["operation_id"], page["contribution_id"],
         page["competing_set_digest"], page["page_index"], page["records"]}));
    // A valid cursor to a third page: only the record bound stops here.
    const OJson cursor = {{"contract", "personal_recovery_candidate_contribution_cursor.v1"},
                          {"operation_id", page["operation_id"]},
                          {"contribution_id", page["contribution_id"]},
                          {"competing_set_digest", page["competing_set_digest"]},
                          {"next_page_index", 2}};
    page["next_cursor"] = qv::test::fakeBase64Url(cursor.dump());
  });
  EXPECT_EQ(codeOf([&] { runTask(client_.fetch(authorize(), *receipt)); }), kMalformedCandidateResolution);
  EXPECT_EQ(fake_.candidateCount(Route::fetch), 2u);
}

TEST_F(CandidateContribution, TheCompletionReceiptMustRepeatWhatWasSent) {
  fake_.editCandidateDocuments(Route::complete, [](OJson& d, const auto&) { d["record_count"] = 11; });
  EXPECT_EQ(codeOf([&] { upload(recordsOf(10)); }), kMalformedCandidateResolution);
  EXPECT_EQ(fake_.candidatePages(kOperationA).size(), 1u);
  EXPECT_EQ(fake_.candidateCount(Route::complete), 1u);
}

TEST_F(CandidateContribution, AHistoryThatChangedWhileUploadingIsNotCompleted) {
  EXPECT_EQ(codeOf([&] { runTask(client_.upload(authorize(), kCheckpoint, recordsOf(120), noLongerCurrent)); }),
            "candidate_contribution_changed");
  EXPECT_EQ(fake_.candidatePages(kOperationA).size(), 2u);
  EXPECT_EQ(fake_.candidateTargets(Route::complete).size(), 0u);
}

TEST_F(CandidateContribution, RecordsThatDoNotBelongAreRefusedBeforeAnyPage) {
  struct Case {
    const char* name;
    std::function<void(std::vector<PersonalEncryptedHistoryRecord>&)> edit;
  };
  const std::vector<Case> cases = {
      {"two records with one id", [](auto& r) { r[1].recordId = r[0].recordId; }},
      {"another DEK", [](auto& r) { r[2].dekId = kDekB; }},
      {"another principal", [](auto& r) { r[0].canonicalPrincipalId = "mallory"; }},
      {"an unknown owner", [](auto& r) { r[0].ownerAliasId = "u9"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PersonalEncryptedHistoryRecord> records = recordsOf(3);
    c.edit(records);
    EXPECT_EQ(codeOf([&] { upload(records); }), kMalformedCandidateResolution);
  }
  EXPECT_EQ(codeOf([&] { runTask(client_.upload(authorize(), "C" + kCheckpoint.substr(1), recordsOf(1), stillCurrent)); }),
            kMalformedCandidateResolution);
  EXPECT_TRUE(fake_.candidatePages(kOperationA).empty());
}

TEST_F(CandidateContribution, ARefusalCarriesTheServersCodeAndTheStatus) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"code", 409, R"({"code":"candidate_set_changed","machine_code":"other"})", "candidate_set_changed"},
      {"only machine_code", 403, R"({"machine_code":"candidate_forbidden"})", "candidate_forbidden"},
      {"HTML", 502, "<html><body>Bad gateway</body></html>", "candidate_resolution_failed"},
      {"an object without either", 500, R"({"detail":"no"})", "candidate_resolution_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.answerNextCandidate(Route::authorization, c.status, c.body);
    try {
      authorize();
      ADD_FAILURE() << "accepted";
    } catch (const PersonalRecoveryCandidateResolutionException& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(std::string(error.what()),
                "Competing Personal recovery candidates could not be resolved (" + std::to_string(c.status) + ").");
    }
  }
  // A 2xx that is not a JSON object is malformed.
  fake_.answerNextCandidate(Route::selection, 200, "[1,2]");
  EXPECT_EQ(codeOf([&] { runTask(client_.selectRequest(OJson::object())); }), kMalformedCandidateResolution);
}

}  // namespace
}  // namespace qv::recovery
