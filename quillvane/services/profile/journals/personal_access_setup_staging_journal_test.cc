#include "quillvane/services/profile/journals/personal_access_setup_staging_journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/access/testing/personal_access_documents.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::journals {
namespace {

using access::test::changed;
using access::test::failureOf;
using Journal = PersonalAccessSetupStagingJournal;
using Store = PersonalAccessSetupStagingJournalStore;
using Json = Journal::Json;

constexpr char kProfile[] = "p_7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kPrincipal[] = "alice";
constexpr char kMalformed[] = "Malformed access setup staging journal.";
constexpr char kRebound[] = "Access setup staging journal cannot be rebound.";

const Json kRequest = Json::parse(R"({"contract":"personal_access_setup_staging_request.v1",
  "request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","umk_wrap":{"ciphertext":"abc","metadata":{"v":1}}})");
const Json kResponse = Json::parse(R"({"contract":"personal_access_setup_staging.v1",
  "request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","staging_id":"s-1"})");

Json document(Json response = nullptr) {
  return Json{{"contract", "personal_access_setup_staging_journal.v1"},
              {"profile_id", kProfile},
              {"canonical_principal_id", kPrincipal},
              {"request", kRequest},
              {"response", std::move(response)}};
}

class StagingJournalStore : public ::testing::Test {
 protected:
  std::string deviceKey() const { return std::string("profile/") + kProfile + "/" + Store::kStorageKey; }
  std::optional<std::string> stored() { return runTask(device_->read(deviceKey())); }
  void storeText(const std::string& text) { runTask(scoped_->write(Store::kStorageKey, text)); }

  std::shared_ptr<test::InMemorySecureStorage> device_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<ProfileScopedSecureStorage> scoped_ = std::make_shared<ProfileScopedSecureStorage>(kProfile, device_);
  Store store_{kProfile, kPrincipal, scoped_};
};

TEST_F(StagingJournalStore, ReadsAcceptOnlyTheExactBoundDocument) {
  struct Row {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"request only", document().dump(), true},
      {"with its response", document(kResponse).dump(), true},
      {"members in another order",
       Json{{"response", nullptr}, {"request", kRequest}, {"canonical_principal_id", kPrincipal},
            {"profile_id", kProfile}, {"contract", "personal_access_setup_staging_journal.v1"}}
           .dump(),
       true},
      {"extra member", changed(document(), [](Json& d) { d["phase"] = "x"; }).dump(), false},
      {"missing response", changed(document(), [](Json& d) { d.erase("response"); }).dump(), false},
      {"other tag", changed(document(), [](Json& d) { d["contract"] = "personal_access_setup_staging_journal.v2"; }).dump(),
       false},
      {"foreign profile", changed(document(), [](Json& d) { d["profile_id"] = "p_other"; }).dump(), false},
      {"foreign account", changed(document(), [](Json& d) { d["canonical_principal_id"] = "bob"; }).dump(), false},
      {"request not an object", changed(document(), [](Json& d) { d["request"] = "text"; }).dump(), false},
      {"response an array", changed(document(), [](Json& d) { d["response"] = Json::array(); }).dump(), false},
      {"a stored JSON array", Json::array({document()}).dump(), false},
      {"not JSON", "{", false},
  };
  for (const Row& row : rows) {
    storeText(row.text);
    const std::string failure = failureOf<crypto::FormatError>([&] { runTask(store_.read()); });
    EXPECT_EQ(failure, row.accepted ? "" : kMalformed) << row.name;
    EXPECT_EQ(stored(), row.text) << row.name << ": a read never repairs or deletes";
    if (!row.accepted) {
      EXPECT_EQ(failureOf<crypto::FormatError>([&] { runTask(store_.write(store_.first(kRequest))); }), kMalformed)
          << row.name;
      EXPECT_EQ(stored(), row.text) << row.name;
    }
  }
}

TEST_F(StagingJournalStore, ReadsBackWhatWasWrittenAndNothingWhenEmpty) {
  EXPECT_FALSE(runTask(store_.read()).has_value());
  runTask(store_.write(store_.first(kRequest)));
  std::optional<Journal> read = runTask(store_.read());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->request(), kRequest);
  EXPECT_TRUE(read->response().is_null());
  EXPECT_EQ(Json::parse(*stored()), document());
}

TEST_F(StagingJournalStore, WritesKeepTheRequestAndItsAnswer) {
  const Json otherRequest = changed(kRequest, [](Json& r) { r["umk_wrap"]["metadata"]["v"] = 2; });
  const Json otherResponse = changed(kResponse, [](Json& r) { r["staging_id"] = "s-2"; });
  const Journal first = store_.first(kRequest);
  struct Row {
    const char* name;
    Json storedDocument;  // null: nothing stored
    std::function<Journal()> offered;
    std::string stateFailure;
  };
  const std::vector<Row> rows = {
      {"first journal", nullptr, [&] { return first; }, ""},
      {"the same journal again", document(), [&] { return first; }, ""},
      {"its answer", document(), [&] { return first.withResponse(kResponse); }, ""},
      {"the answered journal again", document(kResponse), [&] { return first.withResponse(kResponse); }, ""},
      {"another request while unanswered", document(), [&] { return store_.first(otherRequest); }, kRebound},
      {"another request with an answer over an answered one", document(kResponse),
       [&] { return store_.first(otherRequest).withResponse(kResponse); }, kRebound},
      {"the answer dropped", document(kResponse), [&] { return first; }, kRebound},
      {"the answer changed", document(kResponse), [&] { return first.withResponse(otherResponse); }, kRebound},
      {"another profile", document(), [&] { return Journal("p_other", kPrincipal, kRequest); },
       "Access setup staging journal belongs to another profile."},
      {"another account", document(), [&] { return Journal(kProfile, "bob", kRequest); },
       "Access setup staging journal belongs to another account."},
  };
  for (const Row& row : rows) {
    runTask(store_.clear());
    if (!row.storedDocument.is_null()) storeText(row.storedDocument.dump());
    const std::optional<std::string> before = stored();
    const std::string failure = failureOf<crypto::StateError>([&] { runTask(store_.write(row.offered())); });
    EXPECT_EQ(failure, row.stateFailure) << row.name;
    if (row.stateFailure.empty()) {
      EXPECT_EQ(Json::parse(*stored()), row.offered().toJson()) << row.name;
    } else {
      EXPECT_EQ(stored(), before) << row.name << ": a refused write leaves the stored text";
    }
  }
}

TEST_F(StagingJournalStore, AFinishedStagingGivesWayToALaterSetUp) {
  const Journal first = store_.first(kRequest);
  runTask(store_.write(first));
  runTask(store_.write(first.withResponse(kResponse)));

  // The same request resumes with the journaled answer.
  std::optional<Journal> resumed = runTask(store_.read());
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->request(), kRequest);
  EXPECT_EQ(resumed->response(), kResponse);
  EXPECT_EQ(failureOf<crypto::StateError>([&] { runTask(store_.write(store_.first(kRequest))); }), kRebound)
      << "the answer of the same request is never dropped";
  EXPECT_EQ(runTask(store_.read())->response(), kResponse);

  // A new set-up replaces it.
  const Json next = changed(kRequest, [](Json& r) { r["request_id"] = "9b2c1d7e-8f4a-4b6c-9d3e-2a1b0c9d8e7f"; });
  runTask(store_.write(store_.first(next)));
  std::optional<Journal> replaced = runTask(store_.read());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->request(), next);
  EXPECT_TRUE(replaced->response().is_null());

  runTask(store_.clear());
  EXPECT_FALSE(stored().has_value());
  EXPECT_FALSE(runTask(store_.read()).has_value());
}

}  // namespace
}  // namespace qv::journals
