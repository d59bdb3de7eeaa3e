// The access reconciliation journal and the content-key upload suppression
// through the profile-scoped view of a device store.
#include "quillvane/services/profile/journals/personal_access_reconciliation_journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::journals {
namespace {

using Journal = PersonalAccessReconciliationJournal;
using Json = Journal::Json;
using Phase = PersonalAccessReconciliationPhase;

constexpr char kProfile[] = "p_0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kPrincipal[] = "alice";
constexpr char kMalformed[] = "Malformed Personal access reconciliation.";
constexpr char kRebound[] = "Personal access reconciliation cannot be rebound.";
constexpr char kCompletedChanged[] = "Completed Personal access reconciliation changed.";
constexpr char kRebase[] = "Personal access reconciliation cannot be rebased.";

Journal plan(Phase phase = Phase::planned) {
  Journal::Fields fields;
  fields.profileId = kProfile;
  fields.canonicalPrincipalId = kPrincipal;
  fields.phase = phase;
  fields.sourceUmkKeyId = "umk-local";
  fields.sourceDekIds = {"dek-a", "dek-b", "dek-c"};
  fields.obsoleteDekIds = {"dek-a", "dek-c"};
  fields.epochIds = {"e1", "e2", "e3"};
  fields.targetUmkKeyId = "umk-account";
  fields.targetDekId = "dek-t";
  fields.targetGeneration = 2;
  return Journal(std::move(fields));
}

Journal changed(const Journal& base, const std::function<void(Journal::Fields&)>& change) {
  Journal::Fields fields = base.fields();
  change(fields);
  return Journal(std::move(fields));
}

// The message of the failure of `task`, "" on success.
template <class Error>
std::string failureOf(Task<void> task) {
  try {
    runTask(std::move(task));
  } catch (const Error& error) {
    return error.what();
  }
  return "";
}

class ReconciliationJournalStore : public ::testing::Test {
 protected:
  std::optional<std::string> storedJournal() { return runTask(device_->read(std::string("profile/") + kProfile + "/" + Store::kJournalKey)); }
  std::optional<std::string> storedSuppression() {
    return runTask(device_->read(std::string("profile/") + kProfile + "/" + Store::kSuppressionKey));
  }
  void storeJournalText(const std::string& text) { runTask(scoped_->write(Store::kJournalKey, text)); }
  void storeSuppression(const Json& document) { runTask(scoped_->write(Store::kSuppressionKey, document.dump())); }
  static Json suppression(std::vector<std::string> ids) {
    return Json{{"contract", "personal_content_key_upload_suppression.v1"},
                {"profile_id", kProfile},
                {"canonical_principal_id", kPrincipal},
                {"dek_ids", std::move(ids)}};
  }
  std::set<std::string> suppressed() { return runTask(store_.readSuppressedContentKeyIds()); }

  using Store = PersonalAccessReconciliationJournalStore;
  std::shared_ptr<test::InMemorySecureStorage> device_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<ProfileScopedSecureStorage> scoped_ = std::make_shared<ProfileScopedSecureStorage>(kProfile, device_);
  Store store_{kProfile, kPrincipal, scoped_};
};

TEST_F(ReconciliationJournalStore, AStoredDocumentThatBreaksTheContractReadsAsMalformedAndStays) {
  const Json valid = plan().toJson();
  auto with = [&](const std::string& member, Json value) {
    Json document = valid;
    document[member] = std::move(value);
    return document.dump();
  };
  auto without = [&](const std::string& member) {
    Json document = valid;
    document.erase(member);
    return document.dump();
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"an array", "[]"},
      {"a string", "\"journal\""},
      {"an extra member", with("extra", 1)},
      {"a missing member", without("epoch_ids")},
      {"another contract", with("contract", "personal_access_reconciliation_journal.v2")},
      {"another profile", with("profile_id", "p_1b4e28ba-2fa1-41d2-883f-0016d3cca427")},
      {"another account", with("canonical_principal_id", "bob")},
      {"a phase in another case", with("phase", "Planned")},
      {"an empty source key id", with("source_umk_key_id", "")},
      {"an obsolete id not among the sources", with("obsolete_dek_ids", Json::array({"dek-a", "dek-z"}))},
      {"a duplicate source id", with("source_dek_ids", Json::array({"dek-a", "dek-a", "dek-c"}))},
      {"an empty epoch id", with("epoch_ids", Json::array({"e1", ""}))},
      {"a non-string source id", with("source_dek_ids", Json::array({"dek-a", 7, "dek-c"}))},
      {"a non-string obsolete id", with("obsolete_dek_ids", Json::array({true}))},
      {"a non-string epoch id", with("epoch_ids", Json::array({nullptr}))},
      {"an empty target key", with("target_dek_id", "")},
      {"a generation of 0", with("target_generation", 0)},
      {"a negative generation", with("target_generation", -3)},
      {"a generation with a fraction", with("target_generation", 2.5)},
      {"a generation as text", with("target_generation", "2")},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    storeJournalText(text);
    EXPECT_EQ(failureOf<crypto::FormatError>([](Store& store) -> Task<void> { co_await store.read(); }(store_)),
              kMalformed);
    EXPECT_EQ(failureOf<crypto::FormatError>(store_.write(plan())), kMalformed);
    EXPECT_EQ(storedJournal(), text) << "nothing repairs or deletes it";
  }
  storeJournalText(with("epoch_ids", Json::array()));
  EXPECT_TRUE(runTask(store_.read()).has_value()) << "empty lists are a plan too";
}

TEST_F(ReconciliationJournalStore, WritesKeepThePlanAndLetThePhaseOnlyMoveOn) {
  struct Case {
    std::string name;
    Journal stored;
    Journal offered;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"the same plan again", plan(), plan(), ""},
      {"planned to completed skips a phase", plan(), plan(Phase::completed), ""},
      {"back to planned", plan(Phase::reprotected), plan(), kRebound},
      {"one epoch id more", plan(), changed(plan(), [](auto& f) { f.epochIds.push_back("e4"); }), kRebound},
      {"the epoch ids in another order", plan(),
       changed(plan(), [](auto& f) { f.epochIds = {"e3", "e2", "e1"}; }), kRebound},
      {"another target", plan(), changed(plan(), [](auto& f) { f.targetGeneration = 3; }), kRebound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runTask(device_->remove(std::string("profile/") + kProfile + "/" + Store::kJournalKey));
    runTask(store_.write(c.stored));
    const std::optional<std::string> before = storedJournal();

    const std::string failure = failureOf<crypto::StateError>(store_.write(c.offered));

    EXPECT_EQ(failure, c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(runTask(store_.read())->toJson(), c.offered.toJson());
    } else {
      EXPECT_EQ(storedJournal(), before);
    }
  }
  const Journal foreign = changed(plan(), [](auto& f) { f.profileId = "p_1b4e28ba-2fa1-41d2-883f-0016d3cca427"; });
  EXPECT_EQ(failureOf<crypto::FormatError>(store_.write(foreign)), kMalformed);
}

TEST_F(ReconciliationJournalStore, OnlyACompletedPlanIsReplacedAndOnlyByAPlannedOne) {
  const Journal next = changed(plan(), [](auto& f) {
    f.sourceUmkKeyId = "umk-local-2";
    f.targetGeneration = 5;
  });
  struct Case {
    std::string name;
    std::optional<Journal> stored;
    Journal expected;
    Journal replacement;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a completed plan", plan(Phase::completed), plan(Phase::completed), next, ""},
      {"nothing stored", std::nullopt, plan(Phase::completed), next, kCompletedChanged},
      {"the stored plan still reprotected", plan(Phase::reprotected), plan(Phase::reprotected), next,
       kCompletedChanged},
      {"the expected plan differs from the stored", plan(Phase::completed),
       changed(plan(Phase::completed), [](auto& f) { f.epochIds.pop_back(); }), next, kCompletedChanged},
      {"a replacement that is not planned", plan(Phase::completed), plan(Phase::completed),
       next.advance(Phase::reprotected), kCompletedChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runTask(device_->remove(std::string("profile/") + kProfile + "/" + Store::kJournalKey));
    if (c.stored) runTask(store_.write(*c.stored));
    const std::optional<std::string> before = storedJournal();

    EXPECT_EQ(failureOf<crypto::StateError>(store_.replaceCompleted(c.expected, c.replacement)), c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(runTask(store_.read())->toJson(), c.replacement.toJson());
    } else {
      EXPECT_EQ(storedJournal(), before);
    }
  }
}

TEST_F(ReconciliationJournalStore, ARebaseRetargetsThePlanWithoutWideningIt) {
  auto retarget = [](Journal::Fields& f) {
    f.targetUmkKeyId = "umk-account-2";
    f.targetDekId = "dek-b";
    f.targetGeneration = 3;
  };
  struct Case {
    std::string name;
    Journal replacement;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"reordered epochs and new targets",
       changed(plan(), [&](auto& f) {
         retarget(f);
         f.epochIds = {"e3", "e1", "e2"};
       }),
       ""},
      {"the new target leaves the sources",
       changed(plan(), [&](auto& f) {
         retarget(f);
         f.sourceDekIds = {"dek-a", "dek-c"};
       }),
       ""},
      {"fewer obsolete keys", changed(plan(), [&](auto& f) { f.obsoleteDekIds = {"dek-a"}; }), ""},
      {"not planned", changed(plan(Phase::reprotected), retarget), kRebase},
      {"another source key", changed(plan(), [](auto& f) { f.sourceUmkKeyId = "umk-other"; }), kRebase},
      {"another epoch set", changed(plan(), [](auto& f) { f.epochIds = {"e1", "e2"}; }), kRebase},
      {"an obsolete key added",
       changed(plan(), [](auto& f) { f.obsoleteDekIds = {"dek-a", "dek-b", "dek-c"}; }), kRebase},
      {"a source dropped that is not the target",
       changed(plan(), [](auto& f) {
         f.sourceDekIds = {"dek-a", "dek-b"};
         f.obsoleteDekIds = {"dek-a"};
       }),
       kRebase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runTask(device_->remove(std::string("profile/") + kProfile + "/" + Store::kJournalKey));
    runTask(store_.write(plan(Phase::reprotected)));
    const std::optional<std::string> before = storedJournal();

    EXPECT_EQ(failureOf<crypto::StateError>(store_.rebaseAuthority(plan(Phase::reprotected), c.replacement)),
              c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(runTask(store_.read())->toJson(), c.replacement.toJson());
    } else {
      EXPECT_EQ(storedJournal(), before);
    }
  }
  runTask(device_->remove(std::string("profile/") + kProfile + "/" + Store::kJournalKey));
  runTask(store_.write(plan()));
  EXPECT_EQ(failureOf<crypto::StateError>(store_.rebaseAuthority(plan(Phase::completed), plan())), kRebase)
      << "the expected plan must be the stored one";
}

TEST_F(ReconciliationJournalStore, SuppressionAddsThePlansObsoleteKeysAndNeverItsTarget) {
  EXPECT_TRUE(suppressed().empty());
  EXPECT_FALSE(storedSuppression().has_value()) << "reading creates nothing";
  EXPECT_TRUE(runTask(device_->readAll()).empty());

  storeSuppression(suppression({"a", "b"}));
  runTask(store_.write(changed(plan(), [](auto& f) {
    f.sourceDekIds = {"c", "d"};
    f.obsoleteDekIds = {"c"};
    f.targetDekId = "b";
  })));
  EXPECT_EQ(suppressed(), (std::set<std::string>{"a", "c"}));

  runTask(store_.updateSuppressedContentKeyIds({"a"}, {"z", "m"}));
  EXPECT_EQ(Json::parse(*storedSuppression()), suppression({"c", "m", "z"})) << "sorted, the plan's ids included";

  const std::optional<std::string> before = storedSuppression();
  try {
    runTask(store_.updateSuppressedContentKeyIds({}, {"", "y"}));
    FAIL() << "an empty id was accepted";
  } catch (const crypto::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Suppressed Personal DEK ids must be non-empty.");
  }
  EXPECT_EQ(storedSuppression(), before);

  runTask(store_.updateSuppressedContentKeyIds({"c", "m", "z"}));
  EXPECT_EQ(Json::parse(*storedSuppression())["dek_ids"], Json::array()) << "an empty list is kept, not deleted";
  EXPECT_EQ(suppressed(), (std::set<std::string>{"c"})) << "the plan still names it";
}

TEST_F(ReconciliationJournalStore, AMalformedSuppressionFailsBothSuppressionOperations) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{"},
      {"an array", "[]"},
      {"an extra member", [] {
         Json d = suppression({"a"});
         d["extra"] = 1;
         return d.dump();
       }()},
      {"another profile", [] {
         Json d = suppression({"a"});
         d["profile_id"] = "p_1b4e28ba-2fa1-41d2-883f-0016d3cca427";
         return d.dump();
       }()},
      {"a duplicate id", suppression({"a", "a"}).dump()},
      {"an empty id", suppression({""}).dump()},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    runTask(scoped_->write(Store::kSuppressionKey, text));
    const std::string message = "Malformed Personal content-key upload suppression.";
    EXPECT_EQ(failureOf<crypto::FormatError>(
                  [](Store& store) -> Task<void> { co_await store.readSuppressedContentKeyIds(); }(store_)),
              message);
    EXPECT_EQ(failureOf<crypto::FormatError>(store_.updateSuppressedContentKeyIds({}, {"b"})), message);
    EXPECT_EQ(storedSuppression(), text);
  }
}

}  // namespace
}  // namespace qv::journals
