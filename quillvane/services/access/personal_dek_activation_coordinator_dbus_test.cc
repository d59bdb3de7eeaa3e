// The Personal DEK activation over the session's real keyring and the
// loopback lineage: each phase is journaled, a server error resends the same
// bytes, a refused selection drops its journal, a commit whose answer was
// lost is read back before it is ever posted again, and a process killed in
// any phase leaves a journal the next process commits.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/personal_dek_activation_contract.h"
#include "quillvane/services/access/personal_dek_activation_coordinator.h"
#include "quillvane/services/access/testing/personal_access_documents.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/spawn_self.h"

namespace qv {
namespace {

using access::Json;
using Outcome = PersonalDekActivationOutcome;
using Phase = journals::PersonalDekActivationPhase;
using Step = test::FakeBackend::ActivationStep;

constexpr char kPrincipal[] = "alice";
constexpr char kUmkKeyId[] = "3b241101-e2bb-4255-8caf-4136c566a962";
constexpr char kActiveDekId[] = "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a";
constexpr char kProfileVariable[] = "QV_ACTIVATION_CHILD_PROFILE";
constexpr char kBackendVariable[] = "QV_ACTIVATION_CHILD_BACKEND";
constexpr char kRequestVariable[] = "QV_ACTIVATION_CHILD_REQUEST";

// A selection request as the device builds it, with a fresh request id and
// candidate unless given.
Json selectionRequest(const std::string& mode, std::string requestId = generateUuidV4(),
                      std::string candidate = generateUuidV4()) {
  Json document = {{"contract", access::kActivationSelectionRequestContract},
                   {"request_id", std::move(requestId)},
                   {"canonical_principal_id", kPrincipal},
                   {"transition_mode", mode},
                   {"candidate", {{"dek_id", std::move(candidate)}}}};
  if (mode == "virgin_bootstrap") {
    document["proposed_wrap"] = {
        {"umk_key_id", kUmkKeyId}, {"ciphertext", "c2VhbGVk"}, {"metadata", {{"wrap_id", generateUuidV4()}}}};
  }
  document["selection_request_digest"] = access::personalDekActivationDigest(document, "selection_request_digest");
  return document;
}

class DekActivation : public ::testing::Test {
 protected:
  DekActivation() {
    world_.backend().enablePortalKeys(kPrincipal);
    world_.backend().enableDekActivationLineage();
  }
  ~DekActivation() override {
    for (const std::string& profile : profiles_) runTask(journalOf(profile)->clear());
  }

  std::string newProfile() {
    profiles_.push_back("p_" + generateUuidV4());
    return profiles_.back();
  }
  std::shared_ptr<journals::PersonalDekActivationJournalStore> journalOf(const std::string& profile) {
    return std::make_shared<journals::PersonalDekActivationJournalStore>(
        profile, std::make_shared<ProfileScopedSecureStorage>(profile, keyring_));
  }
  // A new coordinator, as a new process makes one.
  PersonalDekActivationCoordinator coordinatorFor(const std::string& profile, const std::string& baseUrl = "") {
    return PersonalDekActivationCoordinator(baseUrl.empty() ? world_.api() : world_.apiAt(baseUrl), journalOf(profile));
  }
  std::optional<Phase> phaseOf(const std::string& profile) {
    const auto journal = runTask(journalOf(profile)->read());
    if (!journal) return std::nullopt;
    return journal->phase();
  }
  std::vector<std::string> bodiesOf(const std::string& path) {
    std::vector<std::string> bodies;
    for (const auto& request : world_.backend().requestsTo("POST", path)) bodies.push_back(request.body);
    return bodies;
  }
  std::size_t readbacks() { return world_.backend().countOf("GET", access::paths::kDekActivationLineage); }
  // Runs the child case against this backend until `reached` holds, then
  // kills it.
  void killChildWhen(const std::string& profile, const Json& selection, const std::function<bool()>& reached) {
    const pid_t child = test::spawnSelfCase("DekActivationChild.ActivatesUntilKilled",
                                            {std::string(kProfileVariable) + "=" + profile,
                                             std::string(kBackendVariable) + "=" + world_.backend().baseUrl(),
                                             std::string(kRequestVariable) + "=" + selection.dump()});
    ASSERT_GT(child, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!reached() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(reached()) << "the child never got that far";
  }

  access::test::PortalApiWorld world_{kPrincipal};
  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  std::vector<std::string> profiles_;
};

// The child: activates the selection request it is given, against a backend
// that holds one of its requests.
class DekActivationChild : public DekActivation {};
TEST_F(DekActivationChild, ActivatesUntilKilled) {
  const char* profile = std::getenv(kProfileVariable);
  const char* backend = std::getenv(kBackendVariable);
  const char* request = std::getenv(kRequestVariable);
  if (!profile || !backend || !request) GTEST_SKIP() << "only as the child of a crash test";
  auto coordinator = coordinatorFor(profile, backend);
  runTask(coordinator.activate(Json::parse(request)));
}

TEST_F(DekActivation, NoJournalIsCommittedAndSendsNothing) {
  auto coordinator = coordinatorFor(newProfile());
  EXPECT_EQ(runTask(coordinator.resume()), Outcome::committed);
  EXPECT_EQ(runTask(coordinator.pendingSelectionRequest()), std::nullopt);
  EXPECT_TRUE(world_.backend().requests().empty());
}

TEST_F(DekActivation, AServerErrorIsPendingAndTheSameSelectionIsSentAgain) {
  const std::string profile = newProfile();
  const Json selection = selectionRequest("virgin_bootstrap");
  world_.backend().refuseNextActivation(Step::selection, 503, "");
  auto first = coordinatorFor(profile);
  EXPECT_EQ(runTask(first.activate(selection)), Outcome::pending);
  EXPECT_EQ(phaseOf(profile), Phase::selectionPrepared);
  EXPECT_EQ(runTask(first.pendingSelectionRequest()), selection);

  // Meanwhile another activation is kept out, and nothing is sent for it.
  std::string refusal;
  try {
    runTask(first.activate(selectionRequest("virgin_bootstrap")));
  } catch (const crypto::StateError& error) {
    refusal = error.what();
  }
  EXPECT_EQ(refusal, "Another Personal DEK activation is pending.");
  EXPECT_EQ(bodiesOf(access::paths::kDekActivationSelections).size(), 1u);

  auto next = coordinatorFor(profile);
  EXPECT_EQ(runTask(next.resume()), Outcome::committed);
  const std::vector<std::string> bodies = bodiesOf(access::paths::kDekActivationSelections);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(phaseOf(profile), std::nullopt);
  EXPECT_EQ(world_.backend().activationCommits(), 1u);
}

TEST_F(DekActivation, ARefusedSelectionBlocksAndDropsItsJournal) {
  struct Row {
    const char* name;
    std::string code;
  };
  for (const Row& row : {Row{"a bounded error", "lineage_head_moved"}, Row{"an empty body", ""}}) {
    SCOPED_TRACE(row.name);
    const std::string profile = newProfile();
    world_.backend().refuseNextActivation(Step::selection, 409, row.code);
    auto coordinator = coordinatorFor(profile);
    EXPECT_EQ(runTask(coordinator.activate(selectionRequest("virgin_bootstrap"))), Outcome::blocked);
    EXPECT_EQ(phaseOf(profile), std::nullopt) << "no commit was sent: nothing to hold on to";
    EXPECT_EQ(world_.backend().activationCommits(), 0u);
  }
  // A later activation is not kept out.
  auto later = coordinatorFor(profiles_.back());
  EXPECT_EQ(runTask(later.activate(selectionRequest("virgin_bootstrap"))), Outcome::committed);
}

TEST_F(DekActivation, ACommitsRoutesAndBodiesFollowItsMode) {
  // The account's first Personal DEK.
  const Json bootstrap = selectionRequest("virgin_bootstrap");
  auto first = coordinatorFor(newProfile());
  EXPECT_EQ(runTask(first.activate(bootstrap)), Outcome::committed);
  const auto made = world_.backend().requestsTo("POST", access::paths::kPersonalDekWraps);
  ASSERT_EQ(made.size(), 1u);
  const Json sent = Json::parse(made[0].body);
  std::vector<std::string> keys;
  for (const auto& item : sent.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dek_id", "umk_key_id", "ciphertext", "metadata", "make_active",
                                            "lineage_request"}));
  EXPECT_EQ(sent["make_active"], true);
  EXPECT_EQ(sent["dek_id"], bootstrap["candidate"]["dek_id"]);
  EXPECT_EQ(sent["metadata"], bootstrap["proposed_wrap"]["metadata"]);
  EXPECT_EQ(sent["lineage_request"]["candidate"]["generation"], 1);

  // A rotation from generation 4 to 5.
  world_.backend().setActivePersonalDek(kActiveDekId, 4);
  const Json rotation = selectionRequest("ordinary_rotation");
  auto second = coordinatorFor(newProfile());
  EXPECT_EQ(runTask(second.activate(rotation)), Outcome::committed);
  const auto moved = world_.backend().requestsTo("POST", access::paths::kActivePersonalDekWrap);
  ASSERT_EQ(moved.size(), 1u);
  const Json body = Json::parse(moved[0].body);
  keys.clear();
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dek_id", "expected_generation", "expected_source_dek_id",
                                            "lineage_request"}));
  EXPECT_EQ(body["expected_generation"], 4);
  EXPECT_EQ(body["expected_source_dek_id"], kActiveDekId);
  EXPECT_EQ(body["lineage_request"]["candidate"]["generation"], 5);
  EXPECT_EQ(world_.backend().bodyFaults(), std::vector<std::string>{});
}

TEST_F(DekActivation, ALostCommitIsReadBackFirstAndAMissingOneIsPostedAgainUnchanged) {
  const std::string profile = newProfile();
  world_.backend().refuseNextActivation(Step::commit, 503, "");
  auto first = coordinatorFor(profile);
  EXPECT_EQ(runTask(first.activate(selectionRequest("virgin_bootstrap"))), Outcome::pending);
  EXPECT_EQ(phaseOf(profile), Phase::requestPrepared);
  EXPECT_EQ(readbacks(), 0u);

  auto next = coordinatorFor(profile);
  EXPECT_EQ(runTask(next.resume()), Outcome::committed);
  EXPECT_EQ(readbacks(), 2u) << "read back before the resend, and once more to settle";
  const std::vector<std::string> bodies = bodiesOf(access::paths::kPersonalDekWraps);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(world_.backend().activationCommits(), 1u);
}

TEST_F(DekActivation, AProcessKilledWhileItsCommitIsKeptIsSettledByOneReadBack) {
  const std::string profile = newProfile();
  world_.backend().dropNextActivationCommitResponse();
  ASSERT_NO_FATAL_FAILURE(killChildWhen(profile, selectionRequest("virgin_bootstrap"),
                                        [&] { return world_.backend().activationCommits() == 1; }));
  EXPECT_EQ(phaseOf(profile), Phase::requestPrepared);

  auto next = coordinatorFor(profile);
  EXPECT_EQ(runTask(next.resume()), Outcome::committed);
  EXPECT_EQ(bodiesOf(access::paths::kPersonalDekWraps).size(), 1u) << "never posted again";
  EXPECT_EQ(readbacks(), 1u);
  EXPECT_EQ(phaseOf(profile), std::nullopt);
}

TEST_F(DekActivation, AfterAStoredCommitTheLineageErrorIsPendingAndAnAlteredReceiptBlocks) {
  const std::string profile = newProfile();
  world_.backend().script("GET", access::paths::kDekActivationLineage,
                          test::FakeHttpResponse::json(409, {{"contract", access::kActivationLineageErrorContract},
                                                             {"status", "conflict"},
                                                             {"code", "lineage_request_conflict"},
                                                             {"retryable", false}}));
  auto first = coordinatorFor(profile);
  EXPECT_EQ(runTask(first.activate(selectionRequest("virgin_bootstrap"))), Outcome::pending);
  EXPECT_EQ(phaseOf(profile), Phase::readbackRequired);

  // The receipt read back differs from the one the commit answered.
  world_.backend().alterNextActivationReadback();
  auto second = coordinatorFor(profile);
  EXPECT_EQ(runTask(second.resume()), Outcome::blocked);
  EXPECT_EQ(phaseOf(profile), Phase::readbackRequired) << "a commit reached the server: the journal stays";

  auto third = coordinatorFor(profile);
  EXPECT_EQ(runTask(third.resume()), Outcome::committed);
  EXPECT_EQ(bodiesOf(access::paths::kPersonalDekWraps).size(), 1u);
  EXPECT_EQ(world_.backend().activationCommits(), 1u);
}

TEST_F(DekActivation, ASelectionThatBreaksItsRelationshipsLeavesTheCallAndKeepsTheJournal) {
  // A bootstrap selection for generation 2 passes its own validation, but
  // no transition request can be built from it.
  const Json selection = access::test::selectionRequest();
  Json answer = access::test::selectionResponse(selection);
  answer["selection"]["candidate"]["generation"] = 2;
  answer["selection_digest"] = access::personalDekActivationDigest(answer["selection"], "");
  world_.backend().script("POST", access::paths::kDekActivationSelections, test::FakeHttpResponse::json(200, answer));
  const std::string profile = newProfile();
  auto coordinator = coordinatorFor(profile);
  std::string failure;
  try {
    runTask(coordinator.activate(selection));
  } catch (const crypto::FormatError& error) {
    failure = error.what();
  }
  EXPECT_EQ(failure, "Malformed bootstrap relationship.");
  EXPECT_EQ(phaseOf(profile), Phase::selectionPersisted);
  EXPECT_EQ(world_.backend().activationCommits(), 0u);
}

TEST_F(DekActivation, AProcessKilledInAnyPhaseIsCommittedByTheNext) {
  world_.backend().setActivePersonalDek(kActiveDekId, 4);
  struct Row {
    const char* name;
    std::function<void(test::FakeBackend&)> hold;
    Phase left;
  };
  const std::vector<Row> rows = {
      {"selection in flight",
       [](test::FakeBackend& b) { b.hangOnce("POST", access::paths::kDekActivationSelections); },
       Phase::selectionPrepared},
      {"commit kept, answer lost", [](test::FakeBackend& b) { b.dropNextActivationCommitResponse(); },
       Phase::requestPrepared},
      {"read-back in flight",
       [](test::FakeBackend& b) { b.hangOnce("GET", access::paths::kDekActivationLineage); },
       Phase::readbackRequired},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::FakeBackend& backend = world_.backend();
    const std::size_t commitsBefore = backend.activationCommits();
    const std::size_t selectionsBefore = backend.countOf("POST", access::paths::kDekActivationSelections);
    const std::size_t readbacksBefore = readbacks();
    row.hold(backend);
    const std::string profile = newProfile();
    ASSERT_NO_FATAL_FAILURE(killChildWhen(profile, selectionRequest("ordinary_rotation"), [&] {
      // Counted from this row on.
      if (row.left == Phase::selectionPrepared) {
        return backend.countOf("POST", access::paths::kDekActivationSelections) == selectionsBefore + 1;
      }
      if (row.left == Phase::requestPrepared) return backend.activationCommits() == commitsBefore + 1;
      return readbacks() == readbacksBefore + 1;
    }));
    EXPECT_EQ(phaseOf(profile), row.left);
    auto next = coordinatorFor(profile);
    EXPECT_EQ(runTask(next.resume()), Outcome::committed);
    EXPECT_EQ(phaseOf(profile), std::nullopt);
    EXPECT_EQ(backend.activationCommits(), commitsBefore + 1) << "one commit per activation";
  }
}

}  // namespace
}  // namespace qv
