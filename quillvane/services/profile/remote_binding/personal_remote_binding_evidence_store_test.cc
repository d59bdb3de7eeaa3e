#include "quillvane/services/profile/remote_binding/personal_remote_binding_evidence_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "quillvane/services/profile/testing/slow_read_secure_storage.h"
#include "quillvane/startup/error_kinds.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv {
namespace {

class RemoteBindingEvidenceMarkTest : public ::testing::Test {
 protected:
  std::optional<std::string> stored() { return runTask(storage_->read(kPersonalRemoteBindingEvidenceKey)); }
  void store(const std::string& text) { runTask(storage_->write(kPersonalRemoteBindingEvidenceKey, text)); }

  std::shared_ptr<test::InMemorySecureStorage> storage_ = std::make_shared<test::InMemorySecureStorage>();
  PersonalRemoteBindingEvidenceStore evidence_{"p_1", storage_};
};

TEST_F(RemoteBindingEvidenceMarkTest, WithoutARecordNothingIsWritten) {
  runTask(evidence_.markRemotePublicationOrReadback());
  EXPECT_FALSE(stored().has_value());
}

TEST_F(RemoteBindingEvidenceMarkTest, TheMarkSetsOnlyItsObservation) {
  PersonalRemoteBindingEvidence before;
  before.profileId = "p_1";
  before.createdAtUtc = Instant::fromSeconds(1700000000);
  before.filesystemTargetObserved = true;
  store(before.toJsonString());

  runTask(evidence_.markRemotePublicationOrReadback());
  PersonalRemoteBindingEvidence expected = before;
  expected.remotePublicationOrReadbackObserved = true;
  EXPECT_EQ(stored(), expected.toJsonString());

  // Marking again leaves the record exactly as it is.
  runTask(evidence_.markRemotePublicationOrReadback());
  EXPECT_EQ(stored(), expected.toJsonString());
}

TEST_F(RemoteBindingEvidenceMarkTest, MalformedAndForeignRecordsAreRefusedAndLeftAlone) {
  PersonalRemoteBindingEvidence foreign;
  foreign.profileId = "p_other";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"[1, 2]", "Malformed remote-binding evidence."},
      {R"({"contract": "personal_remote_binding_evidence.v1"})", "Malformed remote-binding evidence."},
      {foreign.toJsonString(), "Foreign remote-binding evidence."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    store(c.text);
    try {
      runTask(evidence_.markRemotePublicationOrReadback());
      ADD_FAILURE() << "no failure";
    } catch (const FormatError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(stored(), c.text);
  }
}


using Json = nlohmann::ordered_json;

class RemoteBindingEvidenceStoreTest : public ::testing::Test {
 protected:
  std::optional<Json> stored() {
    auto text = runTask(storage_->read(kPersonalRemoteBindingEvidenceKey));
    return text ? std::optional<Json>(Json::parse(*text)) : std::nullopt;
  }

  FakeClock clock_{Instant::fromMicros(1'766'900'000'000'000)};
  std::shared_ptr<test::InMemorySecureStorage> storage_ = std::make_shared<test::InMemorySecureStorage>();
  PersonalRemoteBindingEvidenceStore evidence_{"p_1", storage_, clock_};
};

TEST_F(RemoteBindingEvidenceStoreTest, ASecondInitialisationKeepsTheFirstRecord) {
  runTask(evidence_.initializeNeverBound());
  const Json first = *stored();
  EXPECT_EQ(first["created_at_utc"], "2025-12-28T05:33:20.000Z");
  EXPECT_EQ(first["http_target_observed"], false);
  clock_.advance(std::chrono::hours(5));
  runTask(evidence_.initializeNeverBound());
  EXPECT_EQ(*stored(), first);
}

TEST_F(RemoteBindingEvidenceStoreTest, MarksNeverCreateTheRecord) {
  runTask(evidence_.markHttpTarget());
  runTask(evidence_.markFilesystemTarget());
  runTask(evidence_.markRemotePublicationOrReadback());
  EXPECT_FALSE(stored().has_value());
  EXPECT_FALSE(runTask(evidence_.read()).has_value());
}

TEST_F(RemoteBindingEvidenceStoreTest, EachMarkSwitchesOnItsFlagsAndKeepsTheRest) {
  runTask(evidence_.initializeNeverBound());
  const Json created = (*stored())["created_at_utc"];
  runTask(evidence_.markHttpTarget());
  Json record = *stored();
  EXPECT_EQ(record["http_target_observed"], true);
  EXPECT_EQ(record["node_cursor_or_request_observed"], true);
  EXPECT_EQ(record["filesystem_target_observed"], false);
  EXPECT_EQ(record["remote_publication_or_readback_observed"], false);
  runTask(evidence_.markFilesystemTarget());
  record = *stored();
  EXPECT_EQ(record["http_target_observed"], true);
  EXPECT_EQ(record["node_cursor_or_request_observed"], true);
  EXPECT_EQ(record["filesystem_target_observed"], true);
  EXPECT_EQ(record["created_at_utc"], created);
}

TEST_F(RemoteBindingEvidenceStoreTest, RecordsAreReadByTheirFlagsNotTheirExtraMembers) {
  runTask(evidence_.initializeNeverBound());
  Json record = *stored();
  record["written_by"] = "a newer build";
  runTask(storage_->write(kPersonalRemoteBindingEvidenceKey, record.dump()));
  EXPECT_TRUE(runTask(evidence_.read()).has_value());
  record["http_target_observed"] = "true";
  runTask(storage_->write(kPersonalRemoteBindingEvidenceKey, record.dump()));
  for (auto mark : {&PersonalRemoteBindingEvidenceStore::markHttpTarget,
                    &PersonalRemoteBindingEvidenceStore::markFilesystemTarget}) {
    try {
      runTask((evidence_.*mark)());
      ADD_FAILURE() << "no failure";
    } catch (const FormatError& error) {
      EXPECT_EQ(std::string(error.what()), "Malformed remote-binding evidence.");
    }
  }
  EXPECT_EQ(*stored(), record);
}

TEST_F(RemoteBindingEvidenceStoreTest, OverlappingMarksKeepEveryFlag) {
  runTask(evidence_.initializeNeverBound());
  PersonalRemoteBindingEvidenceStore slow("p_1", std::make_shared<qv::test::SlowReadSecureStorage>(storage_), clock_);
  std::vector<Task<void>> marks;
  marks.push_back(slow.markHttpTarget());
  marks.push_back(slow.markFilesystemTarget());
  marks.push_back(slow.markRemotePublicationOrReadback());
  runTask(whenAll(std::move(marks)));
  const Json record = *stored();
  EXPECT_EQ(record["http_target_observed"], true);
  EXPECT_EQ(record["filesystem_target_observed"], true);
  EXPECT_EQ(record["node_cursor_or_request_observed"], true);
  EXPECT_EQ(record["remote_publication_or_readback_observed"], true);
}

}  // namespace
}  // namespace qv
