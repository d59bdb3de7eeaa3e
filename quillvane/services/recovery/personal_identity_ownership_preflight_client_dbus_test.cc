// The identity ownership preflight over a real re-keyed profile (its
// retained backup and live database) and the loopback backend: what is sent,
// how the server's observation is read, and what a hostile or changed answer
// gives.
#include "quillvane/services/recovery/personal_identity_ownership_preflight_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane/services/recovery/testing/inspection_world.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;
using qv::test::FakeBackend;
using qv::test::FakeHttpResponse;
using Row = FakeBackend::IdentityAliasRow;

constexpr char kHostile[] = "SERVER-TEXT-<script>/srv/secret/path";

class IdentityPreflight : public ::testing::Test {
 protected:
  IdentityPreflight() { backend().enableIdentityOwnershipPreflight(test::kPrincipal, {{"u1", Row{}}}); }

  FakeBackend& backend() { return world_.backend(); }
  std::size_t posts() { return world_.api.backend().countOf("POST", FakeBackend::kIdentityPreflightPath); }

  std::vector<std::string> sentCandidates() {
    const auto requests = backend().requestsTo("POST", FakeBackend::kIdentityPreflightPath);
    if (requests.empty()) return {};
    return OJson::parse(requests.back().body)["alias_candidates"].get<std::vector<std::string>>();
  }

  PersonalIdentityOwnershipPreflightComparison inspect() { return runTask(world_.preflight()->inspectAndCompare()); }

  // The diagnostic the preflight fails with (empty origin when it passes).
  PersonalCryptoDiagnostic refusal() {
    try {
      inspect();
    } catch (const PersonalIdentityOwnershipPreflightException& failure) {
      EXPECT_EQ(std::string(failure.what()),
                "PersonalIdentityOwnershipPreflightException(" + failure.diagnostic().supportCode() + ")");
      return failure.diagnostic();
    }
    ADD_FAILURE() << "the preflight passed";
    return PersonalCryptoDiagnostic::unknown(PersonalCryptoDiagnosticAction::retryInspection, "test.passed");
  }

  // The fake's answer for the backup's "u1" over `rows`, changed by `edit`
  // and, when `rebind`, with its version recomputed, scripted once.
  void scriptAnswer(const std::map<std::string, Row>& rows, const std::function<void(OJson&)>& edit,
                    bool rebind = true) {
    OJson document = FakeBackend::identityPreflightDocument(test::kPrincipal, {"u1"}, rows);
    edit(document);
    if (rebind) {
      OJson& observation = document["observation"];
      observation["version"] = canonicalRecoveryDigest(observation["preconditions"]);
    }
    FakeHttpResponse answer = FakeHttpResponse::text(200, document.dump());
    answer.headers.emplace_back("Content-Type", "application/json");
    backend().script("POST", FakeBackend::kIdentityPreflightPath, std::move(answer));
  }

  test::InspectionWorld world_;
};

TEST_F(IdentityPreflight, AllBoundAndCoveredSatisfiesTheIdentity) {
  const PersonalIdentityOwnershipPreflightComparison comparison = inspect();
  EXPECT_TRUE(comparison.identitySatisfied());
  EXPECT_TRUE(comparison.diagnostics().empty());
  EXPECT_TRUE(comparison.gaps().empty());
  EXPECT_EQ(sentCandidates(), std::vector<std::string>{"u1"});
  const OJson sent = OJson::parse(backend().requestsTo("POST", FakeBackend::kIdentityPreflightPath)[0].body);
  EXPECT_EQ(sent.dump(),
            R"({"contract":"personal_identity_ownership_preflight_request.v1","alias_candidates":["u1"],)"
            R"("expected_observation_version":null})");
  ASSERT_EQ(comparison.snapshot().results().size(), 1u);
  EXPECT_EQ(comparison.snapshot().results()[0].recordCount, 0);
}

TEST_F(IdentityPreflight, SendsAtMostSixtyFourCandidatesEachOnce) {
  // "u1" is in the backup and the live database: one candidate.
  world_.addLiveAlias("u1", 0);
  for (int i = 0; i < 63; ++i) world_.addLiveAlias("a" + std::to_string(100 + i), i);
  inspect();
  const std::vector<std::string> sent = sentCandidates();
  ASSERT_EQ(sent.size(), 64u);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "u1"), 1);
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));

  world_.addLiveAlias("a999", 99);
  const PersonalCryptoDiagnostic limit = refusal();
  EXPECT_EQ(limit.origin(), "desktop.personal_recovery.identity_preflight.alias_candidate_limit_exceeded");
  EXPECT_EQ(limit.category(), PersonalCryptoDiagnosticCategory::identityOwnershipAmbiguous);
  EXPECT_EQ(posts(), 1u);
}

TEST_F(IdentityPreflight, AChangedObservationAndOtherRefusalsAreRetryable) {
  backend().script("POST", FakeBackend::kIdentityPreflightPath, FakeBackend::identityPreflightChanged());
  const PersonalCryptoDiagnostic changed = refusal();
  EXPECT_EQ(changed.supportCode(),
            "personal_crypto_diagnostic.v1|category=unknown_fail_closed|origin=desktop.personal_recovery."
            "identity_preflight.changed|next_action=retry_inspection|facts=phase:inspection,scope:personal");

  backend().script("POST", FakeBackend::kIdentityPreflightPath, FakeBackend::identityPreflightChanged(true));
  const PersonalCryptoDiagnostic fifthKey = refusal();
  EXPECT_EQ(fifthKey.origin(), "desktop.personal_recovery.identity_preflight.response");
  EXPECT_EQ(fifthKey.facts().at("response_status"), "409");

  backend().script("POST", FakeBackend::kIdentityPreflightPath,
                   FakeBackend::apiError(503, "maintenance", kHostile));
  const PersonalCryptoDiagnostic unavailable = refusal();
  EXPECT_EQ(unavailable.facts().at("response_status"), "503");
  EXPECT_EQ(unavailable.supportCode().find("SERVER-TEXT"), std::string::npos);
}

TEST_F(IdentityPreflight, AnUnreadableObservationIsMalformedWhateverItSays) {
  const std::map<std::string, Row> two = {{"u1", Row{}}, {"u2", Row{}}};
  struct Case {
    const char* name;
    std::map<std::string, Row> rows;
    std::function<void(OJson&)> edit;
  };
  const auto results = [](OJson& d) -> OJson& { return d["observation"]["preconditions"]["results"]; };
  const std::vector<Case> cases = {
      {"results out of order", two,
       [&](OJson& d) { std::swap(results(d)[0], results(d)[1]); }},
      {"a result no side named", {{"u1", Row{}}},
       [&](OJson& d) {
         OJson extra = results(d)[0];
         extra["alias_id"] = "zz-unknown";
         extra["client_nominated"] = false;
         results(d).push_back(extra);
       }},
      {"a server principal alias without result", two, [&](OJson& d) { results(d).erase(1); }},
      {"bound with only a fresh observation", {{"u1", Row{}}},
       [&](OJson& d) { results(d)[0]["required_evidence"] = {"fresh_observation"}; }},
      {"absent with history under policy B", {{"u1", Row{.present = false, .recordCount = 3}}},
       [&](OJson& d) {
         OJson& r = results(d)[0];
         r["future_automatic_repair"] = "possible_only_in_future_contract";
         r["safe_action"] = "collect_source_package_proof";
         r["required_evidence"] = {"explicit_user_confirmation", "fresh_observation", "source_package_proof"};
       }},
      {"email inside the evidence", {{"u1", Row{}}},
       [&](OJson& d) { results(d)[0]["evidence"]["email"] = "someone@example.com"; }},
      {"a hostile classification", {{"u1", Row{}}},
       [&](OJson& d) { results(d)[0]["classification"] = kHostile; }},
      {"tombstones above records", {{"u1", Row{.recordCount = 1, .tombstoneCount = 2}}}, [](OJson&) {}},
      {"another principal", {{"u1", Row{}}}, [](OJson& d) { d["canonical_principal_id"] = kHostile; }},
      {"too many results", {{"u1", Row{}}},
       [&](OJson& d) {
         OJson first = results(d)[0];
         for (int i = 0; i < 128; ++i) results(d).push_back(first);
       }},
  };
  for (const Case& c : cases) {
    scriptAnswer(c.rows, c.edit);
    const PersonalCryptoDiagnostic malformed = refusal();
    EXPECT_EQ(malformed.origin(), "desktop.personal_recovery.identity_preflight.malformed_response") << c.name;
    EXPECT_EQ(malformed.supportCode().find("SERVER-TEXT"), std::string::npos) << c.name;
  }
  // The version must cover what the server changed.
  scriptAnswer({{"u1", Row{}}}, [](OJson&) {}, false);
  scriptAnswer({{"u1", Row{}}}, [](OJson& d) { d["observation"]["version"] = std::string(64, 'f'); }, false);
  EXPECT_EQ(inspect().snapshot().results().size(), 1u);
  EXPECT_EQ(refusal().origin(), "desktop.personal_recovery.identity_preflight.malformed_response");
}

TEST_F(IdentityPreflight, UnboundAliasesAndGapsBecomeOrderedDiagnostics) {
  const auto keysOf = [](const PersonalIdentityOwnershipPreflightComparison& comparison) {
    std::vector<std::string> keys;
    for (const auto& diagnostic : comparison.diagnostics()) {
      keys.push_back(diagnostic.origin().substr(std::string("desktop.personal_recovery.identity_preflight.").size()) +
                     "/" + wireName(diagnostic.nextAction()));
    }
    return keys;
  };
  backend().setIdentityAlias("u1", Row{.present = false, .recordCount = 3});
  const auto withHistory = inspect();
  EXPECT_EQ(keysOf(withHistory), std::vector<std::string>{"local_alias_absent_from_server/seek_operator_help"});
  EXPECT_FALSE(withHistory.identitySatisfied());

  backend().setIdentityAlias("u1", Row{.present = false});
  EXPECT_EQ(keysOf(inspect()),
            std::vector<std::string>{"local_alias_absent_from_server/collect_source_package_proof"});

  backend().setIdentityAlias("u1", Row{});
  backend().setIdentityAlias("server-only", Row{.recordCount = 2});
  const auto gaps = inspect();
  EXPECT_EQ(gaps.gaps(), (std::vector<PersonalIdentityOwnershipEvidenceGap>{
                             PersonalIdentityOwnershipEvidenceGap::serverAliasAbsentFromSourcePackage,
                             PersonalIdentityOwnershipEvidenceGap::serverHistoryAbsentFromSourcePackage}));
  EXPECT_EQ(keysOf(gaps), (std::vector<std::string>{"server_alias_absent_from_source_package/seek_operator_help",
                                                    "server_history_absent_from_source_package/seek_operator_help"}));
  EXPECT_FALSE(gaps.identitySatisfied());
}

TEST_F(IdentityPreflight, AnUnreadableBackupSendsNothing) {
  for (const auto& backup : world_.world.backups()) std::filesystem::remove(backup);
  EXPECT_EQ(refusal().origin(), "desktop.personal_recovery.identity_preflight.source_package_unavailable");
  EXPECT_EQ(posts(), 0u);
}

TEST(IdentityPreflightClient, RefusesAPrincipalItCannotName) {
  for (const std::string& principal : std::vector<std::string>{"", " principal", "two words", std::string(256, 'p')}) {
    EXPECT_THROW(PersonalIdentityOwnershipPreflightClient(nullptr, principal, "local.sqlite", nullptr, nullptr),
                 std::invalid_argument)
        << principal;
  }
}

}  // namespace
}  // namespace qv::recovery
