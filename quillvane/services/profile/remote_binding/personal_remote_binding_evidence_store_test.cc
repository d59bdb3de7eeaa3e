#include "quillvane/services/profile/remote_binding/personal_remote_binding_evidence_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async/run.h"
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

}  // namespace
}  // namespace qv
