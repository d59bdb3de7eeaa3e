#include "quillvane/services/profile/journals/personal_authority_reconstruction_journal.h"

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
using Journal = PersonalAuthorityReconstructionJournal;
using Store = PersonalAuthorityReconstructionJournalStore;
using Phase = PersonalAuthorityReconstructionPhase;
using Json = Journal::Json;

constexpr char kProfile[] = "p_1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr char kRebound[] = "Reconstruction journal cannot be rebound.";

Journal prepared(const std::string& profile = kProfile) {
  return Journal(profile, Phase::preflightPrepared, docs::preflightRequest());
}
Journal persisted() { return prepared().withPreflight(docs::preflight()); }
Journal requested() { return persisted().withRequest(docs::reconstructionRequest()); }
Journal responded() { return requested().withResponse(docs::reconstructionResponse()); }

// The document of `phase` with each member as the phase holds it.
Json documentAt(const std::string& phase, bool preflight, bool request, bool response) {
  return Json{{"contract", "personal_authority_pointer_reconstruction_journal.v1"},
              {"profile_id", kProfile},
              {"phase", phase},
              {"preflight_request", docs::preflightRequest()},
              {"preflight", preflight ? docs::preflight() : Json()},
              {"request", request ? docs::reconstructionRequest() : Json()},
              {"response", response ? docs::reconstructionResponse() : Json()}};
}

class ReconstructionJournalStore : public ::testing::Test {
 protected:
  std::optional<std::string> stored() {
    return runTask(device_->read(std::string("profile/") + kProfile + "/" + Store::kStorageKey));
  }
  void storeText(const std::string& text) { runTask(scoped_->write(Store::kStorageKey, text)); }

  std::shared_ptr<test::InMemorySecureStorage> device_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<ProfileScopedSecureStorage> scoped_ = std::make_shared<ProfileScopedSecureStorage>(kProfile, device_);
  Store store_{kProfile, scoped_};
};

TEST_F(ReconstructionJournalStore, ReadsCheckEveryDocumentInTheirOrder) {
  const Json full = documentAt("preflightPrepared", true, true, true);
  struct Row {
    const char* name;
    std::string text;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"preflightPrepared", documentAt("preflightPrepared", false, false, false).dump(), ""},
      {"preflightPersisted", documentAt("preflightPersisted", true, false, false).dump(), ""},
      {"requestPrepared", documentAt("requestPrepared", true, true, false).dump(), ""},
      {"responsePersisted", documentAt("responsePersisted", true, true, true).dump(), ""},
      {"readbackRequired", documentAt("readbackRequired", true, true, true).dump(), ""},
      {"blocked", documentAt("blocked", true, true, false).dump(), ""},
      {"an eighth member before anything else",
       changed(Json{{"contract", 1}, {"profile_id", 2}, {"phase", 3}, {"preflight_request", 4}, {"preflight", 5},
                 {"request", 6}, {"response", 7}},
            [](Json& d) { d["extra"] = 8; })
           .dump(),
       "Reconstruction journal has unexpected keys."},
      {"a missing member", changed(full, [](Json& d) { d.erase("response"); }).dump(),
       "Reconstruction journal has unexpected keys."},
      {"another tag", changed(full, [](Json& d) { d["contract"] = "personal_dek_activation_journal.v1"; }).dump(),
       "Malformed Personal authority reconstruction journal."},
      {"another profile", changed(full, [](Json& d) { d["profile_id"] = "p_other"; }).dump(),
       "Malformed Personal authority reconstruction journal."},
      {"preflight an array", changed(full, [](Json& d) { d["preflight"] = Json::array(); }).dump(),
       "Malformed Personal authority reconstruction journal."},
      {"phase in other case", changed(full, [](Json& d) { d["phase"] = "PreflightPrepared"; }).dump(),
       "Malformed Personal authority reconstruction journal phase."},
      {"phase in snake_case", changed(full, [](Json& d) { d["phase"] = "preflight_prepared"; }).dump(),
       "Malformed Personal authority reconstruction journal phase."},
      {"a bad preflight request",
       changed(documentAt("preflightPrepared", false, false, false),
            [](Json& d) { d["preflight_request"]["requested_reconstruction"] = "all"; })
           .dump(),
       "Malformed Personal authority reconstruction preflight request."},
      {"preflightPrepared holding a preflight", documentAt("preflightPrepared", true, false, false).dump(),
       "Premature reconstruction preflight."},
      {"preflightPersisted without it", documentAt("preflightPersisted", false, false, false).dump(),
       "Missing reconstruction preflight."},
      {"preflightPersisted holding a request", documentAt("preflightPersisted", true, true, false).dump(),
       "Premature reconstruction request."},
      {"requestPrepared without a request", documentAt("requestPrepared", true, false, false).dump(),
       "Missing reconstruction request."},
      {"requestPrepared holding a response", documentAt("requestPrepared", true, true, true).dump(),
       "Premature reconstruction response."},
      {"a request on another proof",
       changed(documentAt("requestPrepared", true, true, false),
            [](Json& d) { d["preflight"] = docs::sealedReconstruction(changed(d["preflight"], [](Json& p) {
                                                                 p["dek_lineage_head"]["transition_receipt_digest"] =
                                                                     std::string(64, 'c');
                                                               }),
                                                               "proof_digest"); })
           .dump(),
       "Reconstruction request proof changed."},
      {"responsePersisted without a response", documentAt("responsePersisted", true, true, false).dump(),
       "Missing reconstruction response."},
      {"readbackRequired without a response", documentAt("readbackRequired", true, true, false).dump(),
       "Missing reconstruction response."},
      {"blocked holding a response", documentAt("blocked", true, true, true).dump(),
       "Premature reconstruction response."},
      {"blocked without a request", documentAt("blocked", true, false, false).dump(),
       "Missing reconstruction request."},
      {"a stored JSON array", Json::array({full}).dump(), "Malformed reconstruction journal."},
  };
  for (const Row& row : rows) {
    storeText(row.text);
    EXPECT_EQ(failureOf<crypto::FormatError>([&] { runTask(store_.read()); }), row.failure) << row.name;
    EXPECT_EQ(stored(), row.text) << row.name << ": nothing is repaired or deleted";
    if (!row.failure.empty()) {
      EXPECT_EQ(failureOf<crypto::FormatError>([&] { runTask(store_.write(prepared())); }), row.failure) << row.name;
      EXPECT_EQ(stored(), row.text) << row.name;
    }
  }
}

TEST_F(ReconstructionJournalStore, WritesOnlyAddDocumentsAndStepOnce) {
  const Json otherResponse = [] {
    Json response = docs::reconstructionResponse();
    response["reconstruction_receipt"]["reconstruction_receipt_id"] = "2c1b0a9f-8e7d-4c6b-9a5f-4e3d2c1b0a9f";
    response["reconstruction_receipt"] =
        docs::sealedReconstruction(response["reconstruction_receipt"], "reconstruction_receipt_digest");
    return response;
  }();
  const Json otherPreflightRequest = changed(docs::preflightRequest(), [](Json& r) {
    r["request_id"] = "9b2c1d7e-8f4a-4b6c-9d3e-2a1b0c9d8e7f";
  });
  struct Row {
    const char* name;
    std::optional<Journal> storedJournal;
    Journal offered;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"first", std::nullopt, prepared(), ""},
      {"the identical journal again", requested(), requested(), ""},
      {"the next phase", persisted(), requested(), ""},
      {"two steps", persisted(), responded(), kRebound},
      {"readbackRequired over preflightPersisted", persisted(), responded().requireReadback(), kRebound},
      {"blocked over requestPrepared", requested(), requested().blocked(), ""},
      {"blocked over responsePersisted", responded(),
       Journal(kProfile, Phase::blocked, docs::preflightRequest(), docs::preflight(), docs::reconstructionRequest()),
       kRebound},
      {"anything after blocked", requested().blocked(), responded(), kRebound},
      {"back a phase", requested(), persisted(), kRebound},
      {"a rebinding by one nested value", prepared(), Journal(kProfile, Phase::preflightPrepared, otherPreflightRequest),
       kRebound},
      {"the response dropped", responded().requireReadback(),
       Journal(kProfile, Phase::readbackRequired, docs::preflightRequest(), docs::preflight(),
               docs::reconstructionRequest()),
       "Missing reconstruction response."},
      {"the response changed", responded(), requested().withResponse(otherResponse), kRebound},
      {"another profile", prepared(), prepared("p_other"), "Reconstruction journal belongs to another profile."},
  };
  for (const Row& row : rows) {
    runTask(store_.clear());
    if (row.storedJournal) storeText(row.storedJournal->toJson().dump());
    const std::optional<std::string> before = stored();
    std::string failure;
    try {
      runTask(store_.write(row.offered));
    } catch (const std::exception& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, row.failure) << row.name;
    if (row.failure.empty()) {
      EXPECT_EQ(*stored(), row.offered.toJson().dump()) << row.name;
    } else {
      EXPECT_EQ(stored(), before) << row.name << ": a refused write leaves the stored text";
    }
  }
}

TEST_F(ReconstructionJournalStore, TransitionsCheckTheirDocumentsAndState) {
  EXPECT_EQ(failureOf<crypto::StateError>([] { persisted().withResponse(docs::reconstructionResponse()); }),
            "A reconstruction response requires a request.");
  EXPECT_EQ(failureOf<crypto::StateError>([] { responded().blocked(); }),
            "Only an uncommitted reconstruction request can be contained.");
  EXPECT_EQ(failureOf<crypto::StateError>([] { persisted().blocked(); }),
            "Only an uncommitted reconstruction request can be contained.");
  EXPECT_EQ(failureOf<crypto::FormatError>([] {
              prepared().withPreflight(changed(docs::preflight(), [](Json& p) { p["canonical_principal_id"] = "bob"; }));
            }),
            "Malformed Personal authority reconstruction preflight.");

  // The embedded preflight is compared by canonical form, not member order.
  Json reordered = Json::object();
  const Json preflight = docs::preflight();
  for (auto it = preflight.rbegin(); it != preflight.rend(); ++it) reordered[it.key()] = it.value();
  Json request = docs::reconstructionRequest(reordered);
  EXPECT_EQ(failureOf<crypto::FormatError>([&] { persisted().withRequest(request); }), "");
  const Json changedProof = docs::sealedReconstruction(changed(preflight, [](Json& p) {
                                                         p["dek_lineage_head"]["transition_receipt_digest"] =
                                                             std::string(64, 'c');
                                                       }),
                                                       "proof_digest");
  EXPECT_EQ(
      failureOf<crypto::FormatError>([&] { persisted().withRequest(docs::reconstructionRequest(changedProof)); }),
      "Reconstruction request proof changed.");

  // Each transition keeps what it is not given.
  const Journal contained = requested().blocked();
  EXPECT_EQ(contained.phase(), Phase::blocked);
  EXPECT_EQ(contained.request(), docs::reconstructionRequest());
  EXPECT_EQ(responded().requireReadback().response(), docs::reconstructionResponse());
}

TEST_F(ReconstructionJournalStore, AWholeRunEndsWithClear) {
  for (const Journal& step : {prepared(), persisted(), requested(), responded(), responded().requireReadback()}) {
    runTask(store_.write(step));
    std::optional<Journal> read = runTask(store_.read());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->toJson(), step.toJson());
  }
  runTask(store_.clear());
  EXPECT_FALSE(stored().has_value());
  EXPECT_FALSE(runTask(store_.read()).has_value());
}

}  // namespace
}  // namespace qv::journals
