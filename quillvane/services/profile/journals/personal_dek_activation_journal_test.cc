#include "quillvane/services/profile/journals/personal_dek_activation_journal.h"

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

namespace docs = qv::access::test;
using docs::changed;
using docs::failureOf;
using Journal = PersonalDekActivationJournal;
using Store = PersonalDekActivationJournalStore;
using Phase = PersonalDekActivationPhase;
using Json = Journal::Json;

constexpr char kProfile[] = "p_6fa459ea-ee8a-4ca4-894e-db77e160355e";
constexpr char kRebound[] = "Personal DEK activation journal cannot be rebound.";
constexpr char kMalformed[] = "Malformed Personal DEK activation journal.";

Journal prepared(const std::string& profile = kProfile) {
  return Journal(profile, Phase::selectionPrepared, docs::selectionRequest());
}
Journal selected() { return prepared().withSelection(docs::selectionResponse()); }
Journal requested() { return selected().withRequest(docs::activationRequest()); }
Journal responded() { return requested().withResponse(docs::activationResponse()); }

Json documentAt(const std::string& phase, bool selection, bool request, bool response) {
  return Json{{"contract", "personal_dek_activation_journal.v1"},
              {"profile_id", kProfile},
              {"phase", phase},
              {"selection_request", docs::selectionRequest()},
              {"selection_response", selection ? docs::selectionResponse() : Json()},
              {"request", request ? docs::activationRequest() : Json()},
              {"response", response ? docs::activationResponse() : Json()}};
}

// A transition request of the same selection under another request id.
Json reboundRequest() {
  return docs::sealedActivation(changed(docs::activationRequest(),
                                     [](Json& r) { r["request_id"] = "9b2c1d7e-8f4a-4b6c-9d3e-2a1b0c9d8e7f"; }),
                                "request_digest");
}

class ActivationJournalStore : public ::testing::Test {
 protected:
  std::optional<std::string> stored() {
    return runTask(device_->read(std::string("profile/") + kProfile + "/" + Store::kStorageKey));
  }
  void storeText(const std::string& text) { runTask(scoped_->write(Store::kStorageKey, text)); }
  std::string writeFailure(const Journal& journal) {
    try {
      runTask(store_.write(journal));
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  std::shared_ptr<test::InMemorySecureStorage> device_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<ProfileScopedSecureStorage> scoped_ = std::make_shared<ProfileScopedSecureStorage>(kProfile, device_);
  Store store_{kProfile, scoped_};
};

TEST_F(ActivationJournalStore, ReadsCheckEveryDocumentInTheirOrder) {
  const Json full = documentAt("selectionPrepared", true, true, true);
  struct Row {
    const char* name;
    std::string text;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"selectionPrepared", documentAt("selectionPrepared", false, false, false).dump(), ""},
      {"selectionPersisted", documentAt("selectionPersisted", true, false, false).dump(), ""},
      {"requestPrepared", documentAt("requestPrepared", true, true, false).dump(), ""},
      {"responsePersisted", documentAt("responsePersisted", true, true, true).dump(), ""},
      {"readbackRequired", documentAt("readbackRequired", true, true, true).dump(), ""},
      {"an extra member", changed(full, [](Json& d) { d["extra"] = 1; }).dump(), kMalformed},
      {"a missing member", changed(full, [](Json& d) { d.erase("request"); }).dump(), kMalformed},
      {"another tag", changed(full, [](Json& d) { d["contract"] = "personal_dek_activation_journal.v2"; }).dump(),
       kMalformed},
      {"another profile", changed(full, [](Json& d) { d["profile_id"] = "p_other"; }).dump(), kMalformed},
      {"phase in other case", changed(full, [](Json& d) { d["phase"] = "SelectionPrepared"; }).dump(),
       "Malformed activation phase."},
      {"phase in snake_case", changed(full, [](Json& d) { d["phase"] = "selection_prepared"; }).dump(),
       "Malformed activation phase."},
      {"an undeclared phase", changed(full, [](Json& d) { d["phase"] = "blocked"; }).dump(),
       "Malformed activation phase."},
      {"a selection request in upper case",
       changed(documentAt("selectionPrepared", false, false, false),
            [](Json& d) {
              d["selection_request"] = docs::sealedActivation(
                  changed(d["selection_request"],
                       [](Json& r) { r["request_id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }),
                  "selection_request_digest");
            })
           .dump(),
       "Expected lowercase UUID."},
      {"selectionPrepared with a selection response", documentAt("selectionPrepared", true, false, false).dump(),
       "Premature activation selection response."},
      {"selectionPersisted without it", documentAt("selectionPersisted", false, false, false).dump(),
       "Missing activation selection response."},
      {"selectionPersisted with a request", documentAt("selectionPersisted", true, true, false).dump(),
       "Premature activation request."},
      {"requestPrepared without a request", documentAt("requestPrepared", true, false, false).dump(),
       "Missing activation request."},
      {"requestPrepared on another request id",
       changed(documentAt("requestPrepared", true, false, false), [](Json& d) { d["request"] = reboundRequest(); }).dump(),
       "Activation request identity rebound."},
      {"requestPrepared with a response", documentAt("requestPrepared", true, true, true).dump(),
       "Premature activation response."},
      {"readbackRequired without a response", documentAt("readbackRequired", true, true, false).dump(),
       "Missing activation response."},
      {"a stored JSON array", Json::array({full}).dump(), "Malformed activation journal."},
  };
  for (const Row& row : rows) {
    storeText(row.text);
    std::string failure;
    try {
      runTask(store_.read());
    } catch (const crypto::FormatError& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, row.failure) << row.name;
    EXPECT_EQ(stored(), row.text) << row.name << ": nothing is repaired or deleted";
    if (!row.failure.empty()) {
      EXPECT_EQ(writeFailure(prepared()), row.failure) << row.name;
      EXPECT_EQ(stored(), row.text) << row.name;
    }
  }
}

TEST_F(ActivationJournalStore, WritesOnlyAddDocumentsAndStepOnce) {
  const Json otherSelectionRequest = docs::sealedActivation(
      changed(docs::selectionRequest(), [](Json& r) { r["proposed_wrap"]["metadata"]["v"] = 2; }),
      "selection_request_digest");
  const Json otherResponse = [] {
    Json response = docs::activationResponse();
    response["activation_receipt"]["receipt_id"] = "2c1b0a9f-8e7d-4c6b-9a5f-4e3d2c1b0a9f";
    response["activation_receipt"] = docs::sealedActivation(response["activation_receipt"], "transition_receipt_digest");
    return response;
  }();
  struct Row {
    const char* name;
    std::optional<Journal> storedJournal;
    Journal offered;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"first", std::nullopt, prepared(), ""},
      {"the identical journal again", requested(), requested(), ""},
      {"the next phase", selected(), requested(), ""},
      {"two steps", selected(), responded(), kRebound},
      {"responsePersisted over selectionPersisted", selected(), responded(), kRebound},
      {"back a phase", requested(), selected(), kRebound},
      {"a rebinding by one nested value", prepared(), Journal(kProfile, Phase::selectionPrepared, otherSelectionRequest),
       kRebound},
      {"the response dropped", responded().requireReadback(),
       Journal(kProfile, Phase::readbackRequired, docs::selectionRequest(), docs::selectionResponse(),
               docs::activationRequest()),
       "Missing activation response."},
      {"the response changed", responded(), requested().withResponse(otherResponse), kRebound},
      {"another profile", std::nullopt, prepared("p_other"), kMalformed},
      {"another profile over a stored one", prepared(), prepared("p_other"), kMalformed},
  };
  for (const Row& row : rows) {
    runTask(store_.clear());
    if (row.storedJournal) storeText(row.storedJournal->toJson().dump());
    const std::optional<std::string> before = stored();
    EXPECT_EQ(writeFailure(row.offered), row.failure) << row.name;
    if (row.failure.empty()) {
      EXPECT_EQ(*stored(), row.offered.toJson().dump()) << row.name;
    } else {
      EXPECT_EQ(stored(), before) << row.name << ": a refused write leaves the stored text";
    }
  }
}

TEST_F(ActivationJournalStore, AWholeRunEndsWithClearAndTransitionsKeepTheirDocuments) {
  for (const Journal& step : {prepared(), selected(), requested(), responded(), responded().requireReadback()}) {
    runTask(store_.write(step));
    std::optional<Journal> read = runTask(store_.read());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->toJson(), step.toJson());
  }
  const Journal last = responded().requireReadback();
  EXPECT_EQ(last.selectionRequest(), docs::selectionRequest());
  EXPECT_EQ(last.selectionResponse(), docs::selectionResponse());
  EXPECT_EQ(last.request(), docs::activationRequest());
  runTask(store_.clear());
  EXPECT_FALSE(stored().has_value());
  EXPECT_FALSE(runTask(store_.read()).has_value());
}

}  // namespace
}  // namespace qv::journals
