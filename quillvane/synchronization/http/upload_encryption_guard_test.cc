#include "quillvane/synchronization/http/upload_encryption_guard.h"

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/recovery/personal_crypto_diagnostic.h"
#include "quillvane/synchronization/http/sync_crypto_exceptions.h"
#include "quillvane/utils/app_logger.h"

namespace qv::sync::http {
namespace {

using crdt::ChangesetRow;
using recovery::PersonalCryptoDiagnosticException;

ChangesetRow sealed(std::string id, std::string dek, std::string visibility = "private", std::string workspace = "") {
  ChangesetRow row{{"id", id},
                   {"visibility", visibility},
                   {"is_encrypted", std::int64_t{1}},
                   {"is_deleted", std::int64_t{0}},
                   {"encrypted_payload", std::string("sealed")},
                   {"dek_id", dek},
                   {"title", std::string()},
                   {"user_id", std::string("u1")}};
  if (!workspace.empty()) row.emplace_back("workspace_id", workspace);
  return row;
}

void set(ChangesetRow& row, const std::string& key, crdt::ChangesetValue value) {
  for (auto& [name, current] : row)
    if (name == key) {
      current = std::move(value);
      return;
    }
  row.emplace_back(key, std::move(value));
}

schema::Changeset epochs(std::vector<ChangesetRow> rows) { return {{"epochs", std::move(rows)}}; }

class UploadEncryptionGuardTest : public ::testing::Test {
 protected:
  UploadEncryptionGuardSources sources() {
    UploadEncryptionGuardSources s;
    s.encryptionPreference = [this] {
      if (preferenceUnreadable_) throw std::runtime_error("ill-typed");
      return preference_;
    };
    s.httpSwitchOn = [this] { return switchOn_; };
    s.keyManager = [this]() -> DekResolver {
      if (!keyManager_) throw std::runtime_error("no key manager");
      return [this](schema::EpochEntity probe) -> Task<crypto::DekResolutionResult> {
        resolved_.push_back(probe);
        if (unresolvable_.contains(*probe.dekId))
          co_return crypto::DekResolutionResult::failure(crypto::DekResolutionStatus::sourceUnavailable);
        co_return crypto::DekResolutionResult::ok(crypto::SecretKey(crypto::ByteView{}), *probe.dekId);
      };
    };
    s.activePersonalDekId = [this]() -> Task<std::optional<std::string>> { co_return activePersonal_; };
    s.activeWorkspaceDekId = [this](std::string workspace) -> Task<std::optional<std::string>> {
      const auto found = activeWorkspace_.find(workspace);
      co_return found == activeWorkspace_.end() ? std::nullopt : found->second;
    };
    return s;
  }
  UploadEncryptionGuard guard() { return UploadEncryptionGuard(sources(), logger_); }

  // The refusal's text form, or "passed".
  std::string outcome(schema::Changeset changeset, bool personal) {
    try {
      auto g = guard();
      const auto out = runTask(g.filterUploadableEncryptedEpochs(changeset, personal));
      EXPECT_EQ(out, changeset);
      return "passed";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  bool preference_ = true;
  bool preferenceUnreadable_ = false;
  bool switchOn_ = true;
  bool keyManager_ = true;
  std::set<std::string> unresolvable_;
  std::optional<std::string> activePersonal_ = "pdek-2";
  std::map<std::string, std::optional<std::string>> activeWorkspace_ = {{"ws1", "wdek-2"}};
  std::vector<schema::EpochEntity> resolved_;
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
};

TEST_F(UploadEncryptionGuardTest, RefusalTable) {
  auto residual = sealed("e1", "pdek-2");
  set(residual, "title", std::string("Standup"));
  auto deletedWithKey = sealed("e2", "wdek-2", "team", "ws1");
  set(deletedWithKey, "is_deleted", std::int64_t{1});
  set(deletedWithKey, "project_key", std::string("ACME"));
  auto liveWithKey = sealed("e2", "wdek-2", "team", "ws1");
  set(liveWithKey, "project_key", std::string("ACME"));
  auto plain = sealed("e3", "pdek-2");
  set(plain, "is_encrypted", std::int64_t{0});
  auto noDek = sealed("e4", "");

  const std::string personalPrefix = "PersonalCryptoDiagnosticException(personal_crypto_diagnostic.v1|category=";
  struct Case {
    const char* name;
    schema::Changeset changeset;
    bool personal;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"residual title, private personal", epochs({sealed("e0", "pdek-2"), residual}), true,
       personalPrefix + "malformed_encrypted_or_legacy_row|origin=desktop.http_sync.personal_epoch_upload_shape|"
                        "next_action=seek_operator_help|facts=phase:outbound_upload,row_state:encrypted_epoch_"
                        "residual_plaintext,scope:personal)"},
      {"plain text, private personal", epochs({plain}), true,
       personalPrefix + "malformed_encrypted_or_legacy_row|origin=desktop.http_sync.personal_epoch_upload_shape|"
                        "next_action=seek_operator_help|facts=phase:outbound_upload,row_state:encryption_required_"
                        "but_epoch_plaintext,scope:personal)"},
      {"no dek on a team pass", epochs({noDek}), false,
       "SyncMissingCryptoKeyException(Protected Team row is not uploadable.)"},
      {"deleted row with project key", epochs({deletedWithKey}), false,
       "SyncMissingCryptoKeyException(Protected Team row is not uploadable.)"},
      {"the same row live", epochs({liveWithKey}), false, "passed"},
      {"retired team dek", epochs({sealed("t1", "wdek-1", "team", "ws1")}), false, "RetiredDekUploadException"},
      {"workspace without an active dek", epochs({sealed("t2", "wdek-2", "team", "ws-none")}), false,
       "RetiredDekUploadException"},
      {"team row without a workspace", epochs({sealed("t3", "wdek-2", "team")}), false, "RetiredDekUploadException"},
      {"retired personal dek", epochs({sealed("p1", "pdek-1")}), true,
       personalPrefix + "retired_dek_upload|origin=desktop.http_sync.active_personal_dek_match|next_action=resume_"
                        "recovery|facts=phase:outbound_upload,scope:personal)"},
      {"active personal dek", epochs({sealed("p2", "pdek-2")}), true, "passed"},
      {"no epochs", schema::Changeset{{"projects", {}}}, true, "passed"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(row.changeset, row.personal), row.outcome);
  }
  EXPECT_TRUE(sink_->contains("[HTTP SYNC][CRYPTO_GUARD] scope=team reason=retired_dek_upload"));
  EXPECT_TRUE(sink_->contains("[HTTP SYNC][CRYPTO_GUARD] personal_crypto_diagnostic.v1|category=retired_dek_upload"));
}

TEST_F(UploadEncryptionGuardTest, KeyAndLookupFailures) {
  keyManager_ = false;
  EXPECT_NE(outcome(epochs({sealed("p", "pdek-2")}), true).find("material:key_manager"), std::string::npos);
  EXPECT_EQ(outcome(epochs({sealed("t", "wdek-2", "team", "ws1")}), false),
            "SyncMissingCryptoKeyException(Team key manager unavailable.)");
  keyManager_ = true;
  unresolvable_ = {"wdek-9", "pdek-9"};
  EXPECT_EQ(outcome(epochs({sealed("t", "wdek-9", "team", "ws1")}), false),
            "SyncMissingCryptoKeyException(Protected Team row could not be reconciled for upload.)");
  EXPECT_NE(outcome(epochs({sealed("p", "pdek-9")}), true).find("availability:unavailable,material:dek"),
            std::string::npos);
  activePersonal_ = std::nullopt;
  EXPECT_NE(outcome(epochs({sealed("p", "pdek-2")}), true).find("authority:personal_dek,availability:missing"),
            std::string::npos);

  auto s = sources();
  s.activeWorkspaceDekId = nullptr;
  UploadEncryptionGuard noLookup(s, logger_);
  EXPECT_THROW(runTask(noLookup.filterUploadableEncryptedEpochs(epochs({sealed("t", "wdek-2", "team", "ws1")}), false)),
               SyncActiveDekLookupException);
}

TEST_F(UploadEncryptionGuardTest, OneActiveLookupPerKeyPerRun) {
  auto g = guard();
  ActiveDekLookupState state;
  runTask(g.filterUploadableEncryptedEpochs(
      epochs({sealed("a", "pdek-2"), sealed("b", "pdek-2"), sealed("c", "wdek-2", "team", "ws1"),
              sealed("d", "wdek-2", "team", "ws1"), sealed("e", "pdek-2")}),
      true, &state));
  EXPECT_EQ(state.personalFetches, 1);
  EXPECT_EQ(state.workspaceFetches, 1);
  EXPECT_EQ(resolved_.size(), 5u);
  EXPECT_EQ(resolved_[0].start, Instant::fromSeconds(0));
  EXPECT_TRUE(resolved_[0].title.empty());
}

TEST_F(UploadEncryptionGuardTest, EncryptionIsRequiredUnlessBothSayOff) {
  auto plain = sealed("e", "");
  set(plain, "is_encrypted", std::int64_t{0});
  set(plain, "title", std::string("Plain"));
  struct Case {
    bool preference;
    bool unreadable;
    bool switchOn;
    bool passes;
  };
  const std::vector<Case> cases = {
      {false, false, false, true},  // encryption off: plain text passes
      {false, false, true, false},  // the switch on with the preference false
      {true, true, false, false},   // an ill-typed preference
      {true, false, false, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(::testing::Message() << row.preference << row.unreadable << row.switchOn);
    preference_ = row.preference;
    preferenceUnreadable_ = row.unreadable;
    switchOn_ = row.switchOn;
    EXPECT_EQ(outcome(epochs({plain}), true) == "passed", row.passes);
  }
}

}  // namespace
}  // namespace qv::sync::http
