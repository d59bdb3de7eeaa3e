#include "quillvane/services/profile/journals/journal_store_core.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/profile/journals/journal_store.h"
#include "quillvane/services/profile/testing/slow_read_secure_storage.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::journals {
namespace {

constexpr char kKey[] = "personal_dek_activation_journal_v1";

// A journal of three steps: the request, then the answer bound to it by
// request id, then the read-back.
JournalDescription sampleDescription() {
  JournalDescription d;
  d.storageKey = kKey;
  d.contract = "sample_journal.v1";
  d.phases = {"requestPrepared", "responseRecorded", "readbackRequired"};
  d.binding = {"request", 0, [](const Json& request, const Json&) {
                 return request.contains("request_id") && access::isUuid4(request["request_id"]);
               }};
  d.laterDocuments = {
      {"response", 1,
       [](const Json& response, const Json& journal) {
         return response.value("request_id", Json()) == journal["request"]["request_id"];
       }},
      {"readback", 2, {}},
  };
  d.malformedMessage = "Malformed sample journal.";
  d.reboundMessage = "Sample journal cannot be rebound.";
  return d;
}

const Json kRequest = Json::parse(R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","n":{"a":[1,2]}})");
const Json kResponse = Json::parse(R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","status":"ok"})");

Json journal(const std::string& phase, Json response = nullptr, Json readback = nullptr,
             const std::string& profile = "p_1") {
  Json document = Json::object();
  document["contract"] = "sample_journal.v1";
  document["profile_id"] = profile;
  document["phase"] = phase;
  document["request"] = kRequest;
  document["response"] = std::move(response);
  document["readback"] = std::move(readback);
  return document;
}

template <class Error>
std::string errorOf(const std::function<void()>& act) {
  try {
    act();
  } catch (const Error& error) {
    return error.what();
  }
  return "<no such error>";
}

class JournalStoreCoreTest : public ::testing::Test {
 protected:
  JournalStoreCore makeStore(JournalDescription description = sampleDescription()) {
    return JournalStoreCore(std::move(description), JournalBinding{"p_1", std::nullopt}, storage_);
  }
  std::optional<std::string> stored() { return runTask(storage_->read(kKey)); }
  void store(const std::string& text) { runTask(storage_->write(kKey, text)); }

  std::shared_ptr<test::InMemorySecureStorage> storage_ = std::make_shared<test::InMemorySecureStorage>();
};

TEST_F(JournalStoreCoreTest, StoredTextsThatAreNoValidDocumentFailToReadAndStay) {
  Json extra = journal("requestPrepared");
  extra["extra"] = 1;
  Json missing = journal("requestPrepared");
  missing.erase("readback");
  Json badBinding = journal("requestPrepared");
  badBinding["request"]["request_id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  Json unbound = journal("responseRecorded", Json::parse(R"({"request_id":"other"})"));
  Json contractLast = Json::object();
  for (const char* member : {"profile_id", "phase", "request", "response", "readback"}) {
    contractLast[member] = journal("requestPrepared")[member];
  }
  contractLast["contract"] = "sample_journal.v2";
  const struct {
    std::string text;
  } cases[] = {
      {"[1,2]"},
      {"\"journal\""},
      {extra.dump()},
      {missing.dump()},
      {journal("requestPrepared", nullptr, nullptr, "p_other").dump()},
      {journal("RequestPrepared").dump()},
      {journal("request_prepared").dump()},
      {journal("requestPrepared", kResponse).dump()},   // premature
      {journal("responseRecorded").dump()},             // missing
      {journal("requestPrepared", Json::array()).dump()},
      {badBinding.dump()},
      {unbound.dump()},
      {contractLast.dump()},
  };
  auto core = makeStore();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    store(c.text);
    EXPECT_EQ(errorOf<crypto::FormatError>([&] { runTask(core.read()); }), "Malformed sample journal.");
    EXPECT_EQ(errorOf<crypto::FormatError>([&] { runTask(core.write(journal("requestPrepared"))); }),
              "Malformed sample journal.");
    EXPECT_EQ(stored(), c.text);
  }
  store("{not json");
  const std::string reader = errorOf<crypto::FormatError>([&] { runTask(core.read()); });
  EXPECT_NE(reader, "Malformed sample journal.");
  EXPECT_NE(reader, "<no such error>");
}

TEST_F(JournalStoreCoreTest, DocumentsOfTheirOwnMessagesForMissingAndPremature) {
  JournalDescription description = sampleDescription();
  description.missingDocumentMessage = "Sample response is missing.";
  description.prematureDocumentMessage = "Sample response is premature.";
  auto core = makeStore(description);
  EXPECT_EQ(errorOf<crypto::FormatError>([&] { core.validate(journal("responseRecorded")); }),
            "Sample response is missing.");
  EXPECT_EQ(errorOf<crypto::FormatError>([&] { core.validate(journal("requestPrepared", kResponse)); }),
            "Sample response is premature.");
}

TEST_F(JournalStoreCoreTest, AWriteIsNormalizedToTheFieldOrderAndOfferedGarbageStoresNothing) {
  auto core = makeStore();
  Json reordered = Json::object();
  for (const char* member : {"readback", "request", "phase", "response", "profile_id", "contract"}) {
    reordered[member] = journal("requestPrepared")[member];
  }
  EXPECT_EQ(errorOf<crypto::FormatError>([&] { runTask(core.write(journal("requestprepared"))); }),
            "Malformed sample journal.");
  EXPECT_FALSE(stored().has_value());
  runTask(core.write(reordered));
  EXPECT_EQ(stored(), journal("requestPrepared").dump());
  EXPECT_EQ(runTask(core.read()), journal("requestPrepared"));
}

TEST_F(JournalStoreCoreTest, TransitionsFollowTheStepRuleAndNeverRebind) {
  Json changedBinding = journal("responseRecorded", kResponse);
  changedBinding["request"]["n"]["a"][1] = 3;
  Json otherResponse = kResponse;
  otherResponse["status"] = "changed";
  const Json reorderedResponse = Json::parse(R"({"status":"ok","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  const struct {
    const char* name;
    Json stored;
    Json offered;
    bool allowed;
  } cases[] = {
      {"same journal twice", journal("responseRecorded", kResponse), journal("responseRecorded", kResponse), true},
      {"next phase fills a null", journal("requestPrepared"), journal("responseRecorded", kResponse), true},
      {"member order plays no part", journal("responseRecorded", kResponse),
       journal("responseRecorded", reorderedResponse), true},
      {"skips a phase", journal("requestPrepared"), journal("readbackRequired", kResponse, Json::object()), false},
      {"moves back", journal("readbackRequired", kResponse, Json::object()), journal("responseRecorded", kResponse),
       false},
      {"binding differs in one nested value", journal("responseRecorded", kResponse), changedBinding, false},
      {"a stored answer changes", journal("responseRecorded", kResponse), journal("responseRecorded", otherResponse),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = makeStore();
    store(c.stored.dump());
    if (c.allowed) {
      runTask(core.write(c.offered));
      EXPECT_TRUE(journals::deepEqual(Json::parse(*stored()), c.offered));
    } else {
      EXPECT_EQ(errorOf<crypto::StateError>([&] { runTask(core.write(c.offered)); }),
                "Sample journal cannot be rebound.");
      EXPECT_EQ(stored(), c.stored.dump());
    }
  }
}

TEST_F(JournalStoreCoreTest, AStepRuleOfItsOwnMaySkipButNeverGoBack) {
  JournalDescription description = sampleDescription();
  description.stepRule = neverBackStep;
  auto core = makeStore(description);
  runTask(core.write(journal("requestPrepared")));
  runTask(core.write(journal("readbackRequired", kResponse, Json::object())));
  EXPECT_EQ(errorOf<crypto::StateError>([&] { runTask(core.write(journal("responseRecorded", kResponse))); }),
            "Sample journal cannot be rebound.");
}

TEST_F(JournalStoreCoreTest, OwnersAreCheckedByBindingOrExplicitly) {
  auto implicit = makeStore();
  EXPECT_EQ(errorOf<crypto::FormatError>(
                [&] { runTask(implicit.write(journal("requestPrepared", nullptr, nullptr, "p_other"))); }),
            "Malformed sample journal.");
  JournalDescription description = sampleDescription();
  description.foreignProfileMessage = "Sample journal belongs to another profile.";
  auto explicitCheck = makeStore(description);
  EXPECT_EQ(errorOf<crypto::StateError>(
                [&] { runTask(explicitCheck.write(journal("requestPrepared", nullptr, nullptr, "p_other"))); }),
            "Sample journal belongs to another profile.");
  EXPECT_FALSE(stored().has_value());

  JournalDescription accountBound = sampleDescription();
  accountBound.boundToPrincipal = true;
  accountBound.foreignAccountMessage = "Sample journal belongs to another account.";
  JournalStoreCore byAccount(accountBound, JournalBinding{"p_1", "user-1"}, storage_);
  Json document = Json::object();
  for (const auto& member : accountBound.memberOrder()) {
    document[member] = member == "canonical_principal_id" ? Json("user-2") : journal("requestPrepared")[member];
  }
  EXPECT_EQ(errorOf<crypto::StateError>([&] { runTask(byAccount.write(document)); }),
            "Sample journal belongs to another account.");
  document["canonical_principal_id"] = "user-1";
  runTask(byAccount.write(document));
  EXPECT_EQ(errorOf<crypto::ArgumentError>([&] { JournalStoreCore(accountBound, {"p_1", " "}, storage_); }),
            "Invalid argument (canonicalPrincipalId): must not be empty:  ");
  EXPECT_EQ(errorOf<crypto::ArgumentError>([&] { JournalStoreCore(sampleDescription(), {"", {}}, storage_); }),
            "Invalid argument (profileId): must not be empty: ");
}

TEST_F(JournalStoreCoreTest, ClearDeletesTheKey) {
  auto core = makeStore();
  runTask(core.write(journal("requestPrepared")));
  runTask(core.clear());
  EXPECT_FALSE(stored().has_value());
  EXPECT_FALSE(runTask(core.read()).has_value());
}

TEST_F(JournalStoreCoreTest, OverlappingWritesAreOneAfterTheOther) {
  auto slow = std::make_shared<qv::test::SlowReadSecureStorage>(storage_);
  JournalStoreCore core(sampleDescription(), JournalBinding{"p_1", std::nullopt}, slow);
  store(journal("requestPrepared").dump());
  Json otherResponse = kResponse;
  otherResponse["status"] = "other";
  std::vector<Task<void>> writers;
  std::vector<std::string> outcomes(2);
  auto writer = [&](Json offered, std::size_t slot) -> Task<void> {
    try {
      co_await core.write(std::move(offered));
      outcomes[slot] = "written";
    } catch (const crypto::StateError& error) {
      outcomes[slot] = error.what();
    }
  };
  writers.push_back(writer(journal("responseRecorded", kResponse), 0));
  writers.push_back(writer(journal("responseRecorded", otherResponse), 1));
  runTask(whenAll(std::move(writers)));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"written", "Sample journal cannot be rebound."}));
  EXPECT_EQ(Json::parse(*stored())["response"], kResponse);
}

// A journal value type over the core, as the flows' journals are built.
struct SampleJournal {
  std::string profileId;
  std::string phase;
  Json request;
  Json response;

  static const JournalDescription& description() {
    static const JournalDescription d = [] {
      JournalDescription base = sampleDescription();
      base.foreignProfileMessage = "Sample journal belongs to another profile.";
      return base;
    }();
    return d;
  }
  static SampleJournal fromJson(const Json& document, const JournalBinding& binding) {
    const Json valid = validateJournalDocument(description(), binding, document);
    return {valid["profile_id"], valid["phase"], valid["request"], valid["response"]};
  }
  Json toJson() const { return journal(phase, response, nullptr, profileId); }
};

TEST_F(JournalStoreCoreTest, TheTypedStoreChecksTheOwnerBeforeItNormalizes) {
  JournalStore<SampleJournal> store(JournalBinding{"p_1", std::nullopt}, storage_);
  EXPECT_FALSE(runTask(store.read()).has_value());
  runTask(store.write(SampleJournal{"p_1", "requestPrepared", kRequest, nullptr}));
  runTask(store.write(SampleJournal{"p_1", "responseRecorded", kRequest, kResponse}));
  EXPECT_EQ(runTask(store.read())->response, kResponse);
  EXPECT_EQ(errorOf<crypto::StateError>(
                [&] { runTask(store.write(SampleJournal{"p_2", "responseRecorded", kRequest, kResponse})); }),
            "Sample journal belongs to another profile.");
}

}  // namespace
}  // namespace qv::journals
