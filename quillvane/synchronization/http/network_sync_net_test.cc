// The HTTP scope pass against the loopback sync service: each failure of
// the pass table injected at its phase, read back through what a pass
// leaves (cursors, uploads, events, back-off) rather than its internals.
#include "quillvane/synchronization/http/network_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/recovery/personal_crypto_diagnostic.h"
#include "quillvane/synchronization/http/http_sync_test_support.h"
#include "quillvane/synchronization/sync_update_required.h"

namespace qv::sync::http {
namespace {

using qv::test::FakeBackend;
using qv::test::FakeHttpResponse;
using test::HttpSyncDevice;
using test::kPersonalScope;
using namespace std::chrono_literals;

class HttpScopePass : public ::testing::Test {
 protected:
  HttpScopePass() { backend_.enableSyncService(); }

  // One run of the transport; the error it ends with, if any.
  std::exception_ptr run(HttpSyncDevice& device) {
    try {
      runTask(device.transport().sync());
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  std::vector<SyncEvent> eventsDuring(HttpSyncDevice& device, const std::function<void()>& act) {
    std::vector<SyncEvent> seen;
    bool replay = device.events->hasValue();
    auto subscription = device.events->listen([&](const SyncEvent& event) {
      if (replay) {
        replay = false;
        return;
      }
      seen.push_back(event);
    });
    act();
    return seen;
  }
  std::optional<std::string> downloadCursor(HttpSyncDevice& device, const std::string& scope = kPersonalScope) {
    return runTask(device.bloc->getHttpSyncCursor(device.nodeId(), scope));
  }
  std::optional<std::string> uploadCursor(HttpSyncDevice& device, const std::string& scope = kPersonalScope) {
    return device.bloc->getHttpUploadCursor(device.nodeId(), scope);
  }
  static std::string errorText(const std::exception_ptr& error) { return syncFailureText(error); }

  FakeBackend backend_{"alice"};
};

// One injected answer, the phase it hits and what the pass must leave.
struct FailureCase {
  const char* name;
  const char* path;
  std::vector<FakeHttpResponse> answers;
  bool runFails;
  bool uploads;
  // The download cursor the run leaves (none: the scope's state cleared).
  const char* cursorAfter;
  const char* logLine;
};

TEST_F(HttpScopePass, FailureTablePerPhase) {
  const nlohmann::json transient{{"machine_code", "DB_CONNECTION_TRANSIENT"}};
  const nlohmann::json denied{{"machine_code", "WORKSPACE_ACCESS_DENIED"}};
  const nlohmann::json notRegistered{{"machine_code", "NODE_NOT_REGISTERED"}};
  const nlohmann::json compaction{{"machine_code", "CURSOR_COMPACTION_REQUIRED"}};
  const std::vector<FailureCase> cases = {
      {"updates transient",
       "/sync/updates/",
       {FakeHttpResponse::json(503, transient)},
       false,
       false,
       "s0",
       "[HTTP SYNC] Deferring personal sync pass after transient database unavailability scope_id=alice"},
      {"updates denied",
       "/sync/updates/",
       {FakeHttpResponse::json(403, denied)},
       false,
       false,
       "s0",
       "[HTTP SYNC] Aborting personal sync pass due to authorization denial scope_id=alice"},
      {"updates handshake once",
       "/sync/updates/",
       {FakeHttpResponse::json(409, notRegistered)},
       false,
       true,
       "s1",
       "[HTTP SYNC] Re-running handshake then retrying updates"},
      {"updates handshake twice",
       "/sync/updates/",
       {FakeHttpResponse::json(409, notRegistered), FakeHttpResponse::json(409, notRegistered)},
       true,
       false,
       "c1-0",
       "[HTTP SYNC] Server requires handshake (node not registered)"},
      {"updates compaction",
       "/sync/updates/",
       {FakeHttpResponse::json(409, compaction)},
       true,
       false,
       nullptr,
       "[HTTP SYNC] 409 Conflict: cursor compaction required, clearing state"},
      {"updates reset flag",
       "/sync/updates/",
       {FakeHttpResponse::json(409, {{"cursor_reset_required", true}})},
       true,
       false,
       nullptr,
       "[HTTP SYNC] 409 Conflict: cursor_reset_required=true, clearing state"},
      {"updates bare 409",
       "/sync/updates/",
       {FakeHttpResponse::json(409, nlohmann::json::object())},
       true,
       false,
       "s0",
       "[HTTP SYNC] 409 Conflict without explicit reset signal; preserving cursor state"},
      {"lease transient",
       "/sync/uploads/lease/",
       {FakeHttpResponse::json(503, transient)},
       false,
       false,
       "s0",
       "[HTTP SYNC] Deferring upload lease after transient database unavailability scope_id=alice"},
      {"lease denied",
       "/sync/uploads/lease/",
       {FakeHttpResponse::json(403, denied)},
       false,
       false,
       "s0",
       "[HTTP SYNC] Skipping upload lease after authorization denial scope_id=alice"},
      {"lease handshake",
       "/sync/uploads/lease/",
       {FakeHttpResponse::json(409, notRegistered)},
       true,
       false,
       "s0",
       "[HTTP SYNC] Lease request failed: "},
      {"upload transient",
       "/sync/uploads/",
       {FakeHttpResponse::json(503, transient)},
       false,
       false,
       "s0",
       "[HTTP SYNC] Deferring upload after transient database unavailability scope_id=alice"},
      {"upload denied",
       "/sync/uploads/",
       {FakeHttpResponse::json(403, denied)},
       false,
       false,
       "s0",
       "[HTTP SYNC] Aborting upload after authorization denial scope_id=alice"},
      {"upload too large",
       "/sync/uploads/",
       {FakeHttpResponse::json(413, nlohmann::json::object())},
       true,
       false,
       "s0",
       "[HTTP SYNC] 413 Payload Too Large on upload"},
      {"upload invalid rows",
       "/sync/uploads/",
       {FakeHttpResponse::json(422, nlohmann::json::object())},
       true,
       false,
       "s0",
       "[HTTP SYNC] 422 Unprocessable: invalid scope rows in payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend{"alice"};
    backend.enableSyncService();
    HttpSyncDevice device(backend);
    device.addSealedEpoch("e1");
    runTask(device.transport().sync());  // handshake and a first clean pass
    const std::size_t stored = backend.syncStoredRows().size();
    ASSERT_GT(stored, 0u);
    ASSERT_EQ(downloadCursor(device), "s0");
    device.addSealedEpoch("e2");
    for (const auto& answer : c.answers) backend.script("POST", c.path, answer);

    std::exception_ptr failure;
    const auto events = eventsDuring(device, [&] { failure = run(device); });

    EXPECT_EQ(failure != nullptr, c.runFails) << (failure ? errorText(failure) : "");
    EXPECT_EQ(backend.syncStoredRows().size() > stored, c.uploads);
    EXPECT_TRUE(device.logged(c.logLine));
    const bool synced =
        std::any_of(events.begin(), events.end(), [](const SyncEvent& e) { return e.type == SyncEventType::sync; });
    EXPECT_EQ(synced, c.uploads);
    if (c.cursorAfter) {
      EXPECT_EQ(downloadCursor(device), c.cursorAfter);
    } else {
      EXPECT_FALSE(runTask(device.bloc->hasHttpSyncState(device.nodeId(), kPersonalScope)));
      EXPECT_FALSE(uploadCursor(device));
    }
  }
}

TEST_F(HttpScopePass, AccessDeniedBacksTheScopeOffForFiveMinutes) {
  HttpSyncDevice device(backend_);
  device.addSealedEpoch("e1");
  backend_.script("POST", "/sync/updates/", FakeHttpResponse::json(403, {{"machine_code", "WORKSPACE_ACCESS_DENIED"}}));
  EXPECT_FALSE(run(device));
  const auto updatesBefore = backend_.countOf("POST", "/sync/updates/");
  device.clock.advance(299s);
  EXPECT_FALSE(run(device));
  EXPECT_EQ(backend_.countOf("POST", "/sync/updates/"), updatesBefore);
  EXPECT_TRUE(device.logged("[HTTP SYNC] Skipping personal sync pass due to backoff scope_id=alice until="));
  device.clock.advance(2s);
  EXPECT_FALSE(run(device));
  EXPECT_EQ(backend_.countOf("POST", "/sync/updates/"), updatesBefore + 1);
  EXPECT_FALSE(backend_.syncStoredRows().empty());
}

TEST_F(HttpScopePass, ALeaseDenialMergesTheRemoteChangesButStoresNoCursor) {
  HttpSyncDevice other(backend_);
  other.addSealedEpoch("from-other");
  runTask(other.transport().sync());
  HttpSyncDevice device(backend_);
  device.addSealedEpoch("e1");
  backend_.script("POST", "/sync/uploads/lease/",
                  FakeHttpResponse::json(403, {{"machine_code", "WORKSPACE_ACCESS_DENIED"}}));
  EXPECT_FALSE(run(device));
  EXPECT_NO_THROW(runTask(device.database->epochsDao().getEpoch("from-other")));
  // Only the handshake's cursor: the pulled changes come again next time.
  EXPECT_EQ(downloadCursor(device), "c1-0");
  EXPECT_FALSE(uploadCursor(device));
  EXPECT_TRUE(
      device.logged("[HTTP SYNC] Sync scope access denied: scope_id=alice machine_code=WORKSPACE_ACCESS_DENIED"));
}

TEST_F(HttpScopePass, RetryAfterOnAHandshakeSignalStopsBeforeTheLease) {
  HttpSyncDevice device(backend_);
  device.addSealedEpoch("e1");
  runTask(device.transport().sync());
  device.addSealedEpoch("e2");
  const auto cursorBefore = downloadCursor(device);
  const auto uploadBefore = uploadCursor(device);
  backend_.script("POST", "/sync/updates/",
                  FakeHttpResponse::json(409, {{"machine_code", "NODE_NOT_REGISTERED"}, {"retry_after", 30}}));
  const auto handshakes = backend_.countOf("POST", "/sync/handshake/");
  const auto leases = backend_.countOf("POST", "/sync/uploads/lease/");
  const auto events = eventsDuring(device, [&] { EXPECT_FALSE(run(device)); });
  EXPECT_EQ(backend_.countOf("POST", "/sync/handshake/"), handshakes + 1);
  EXPECT_EQ(backend_.countOf("POST", "/sync/uploads/lease/"), leases);
  EXPECT_TRUE(device.logged("[HTTP SYNC] Server backoff signal: scope_id=alice retry_after=30s"));
  EXPECT_TRUE(device.logged("[HTTP SYNC] Skipping upload due to sync scope backoff scope_id=alice until="));
  EXPECT_TRUE(events.empty());
  // The handshake stored its own cursor; the pass itself stored none.
  EXPECT_EQ(uploadCursor(device), uploadBefore);
  EXPECT_NE(downloadCursor(device), std::optional<std::string>("s2"));
  (void)cursorBefore;
}

TEST_F(HttpScopePass, UpdatesAnswersThatBreakTheScopeOrSchemaFailThePass) {
  struct Case {
    const char* name;
    FakeHttpResponse answer;
    std::function<void(const std::exception_ptr&)> check;
  };
  const std::vector<Case> cases = {
      {"scope", FakeHttpResponse::json(200, {{"cursor_after", "s9"}, {"workspace_id", "other"}}),
       [](const std::exception_ptr& e) {
         EXPECT_EQ(syncFailureText(e), "SCOPE_MISMATCH: Sync scope identity changed mid-session");
       }},
      {"newer schema", FakeHttpResponse::json(200, {{"cursor_after", "s9"}, {"schema_version", 7}}),
       [](const std::exception_ptr& e) {
         try {
           std::rethrow_exception(e);
         } catch (const SyncUpdateRequiredException& required) {
           EXPECT_EQ(required.remoteSchemaVersion(), 7);
           EXPECT_EQ(required.supportedSchemaVersion(), 6);
         } catch (...) {
           ADD_FAILURE() << syncFailureText(e);
         }
       }},
      {"older schema", FakeHttpResponse::json(200, {{"cursor_after", "s9"}, {"schema_version", 5}}),
       [](const std::exception_ptr& e) {
         EXPECT_THAT(syncFailureText(e), ::testing::EndsWith("Server expects schema 5"));
       }},
      {"schema mismatch body",
       FakeHttpResponse::json(409, {{"machine_code", "SCHEMA_MISMATCH"}, {"expected_version", 8}}),
       [](const std::exception_ptr& e) {
         try {
           std::rethrow_exception(e);
         } catch (const SyncUpdateRequiredException& required) {
           EXPECT_EQ(required.remoteSchemaVersion(), 8);
         } catch (...) {
           ADD_FAILURE() << syncFailureText(e);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend{"alice"};
    backend.enableSyncService();
    HttpSyncDevice device(backend);
    device.addSealedEpoch("e1");
    backend.script("POST", "/sync/updates/", c.answer);
    const auto failure = run(device);
    ASSERT_TRUE(failure);
    c.check(failure);
    EXPECT_TRUE(backend.syncStoredRows().empty());
    EXPECT_EQ(downloadCursor(device), "c0-0");
  }
}

TEST_F(HttpScopePass, HoldBindingMismatchIsADiagnosticOnThePersonalPassOnly) {
  HttpSyncDevice device(backend_);
  device.scopes = {kPersonalScope, "w1"};
  const auto mismatch = FakeHttpResponse::json(409, {{"machine_code", "hold_binding_mismatch"}});
  backend_.script("POST", "/sync/handshake/", mismatch);
  backend_.script("POST", "/sync/handshake/", mismatch);
  std::vector<std::exception_ptr> errors;
  const auto events = eventsDuring(device, [&] { run(device); });
  for (const auto& event : events)
    if (event.type == SyncEventType::exception) errors.push_back(event.error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THROW(std::rethrow_exception(errors[0]), recovery::PersonalCryptoDiagnosticException);
  try {
    std::rethrow_exception(errors[1]);
  } catch (const recovery::PersonalCryptoDiagnosticException&) {
    ADD_FAILURE() << "a workspace pass reported a personal diagnostic";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.machineCode(), "hold_binding_mismatch");
  }
}

TEST_F(HttpScopePass, AFailingScopeDoesNotStopTheNextAndItsErrorEndsTheRun) {
  HttpSyncDevice device(backend_);
  runTask(device.transport().sync());  // the personal scope has its state
  device.scopes = {kPersonalScope, "w1", "w2"};
  device.activeWorkspaceDeks = {{"w1", "dek-w1"}, {"w2", "dek-w2"}};
  device.addSealedEpoch("t2", "w2", "dek-w2");
  backend_.script("POST", "/sync/handshake/", FakeHttpResponse::json(500, {{"machine_code", "BOOM"}}));
  std::exception_ptr failure;
  const auto events = eventsDuring(device, [&] { failure = run(device); });
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    EXPECT_EQ(e.machineCode(), "BOOM");
  }
  std::vector<std::string> kinds;
  for (const auto& event : events) kinds.push_back(std::string(memberName(event.type)));
  EXPECT_EQ(kinds, (std::vector<std::string>{"sync", "exception", "sync"})) << device.logText();
  // W2 ran after W1 failed, so it is not a full cycle.
  EXPECT_FALSE(events.back().isFullCycle);
  EXPECT_EQ(events.back().isPersonalScope, false);
  EXPECT_TRUE(device.logged("[HTTP SYNC] workspace sync pass failed: workspace_id=w1 error="));
  std::vector<std::string> epochScopes;
  for (const auto& row : backend_.syncStoredRows())
    if (row.table == "epochs") epochScopes.push_back(row.workspaceId + ":" + row.row["id"].get<std::string>());
  EXPECT_EQ(epochScopes, (std::vector<std::string>{"w2:t2"}));
}

TEST_F(HttpScopePass, FullCycleOnlyOnTheLastScopeOfAnUnbrokenRun) {
  struct Case {
    std::vector<std::string> scopes;
    std::optional<std::string> backedOff;
    std::vector<bool> fullCycleFlags;
  };
  const std::vector<Case> cases = {
      {{kPersonalScope}, std::nullopt, {true}},
      {{kPersonalScope, "w1", "w2"}, std::nullopt, {false, false, true}},
      {{kPersonalScope, "w1", "w2"}, "w1", {false, false}},
  };
  for (const auto& c : cases) {
    FakeBackend backend{"alice"};
    backend.enableSyncService();
    HttpSyncDevice device(backend);
    device.scopes = c.scopes;
    if (c.backedOff) {
      runTask(device.transport().sync());
      backend.script("POST", "/sync/updates/", FakeHttpResponse::json(200, {{"cursor_after", "s0"}}));
      backend.script("POST", "/sync/updates/",
                     FakeHttpResponse::json(503, {{"machine_code", "X"}, {"retry_after", 60}}));
      run(device);
    }
    std::vector<bool> flags;
    const auto events = eventsDuring(device, [&] { run(device); });
    for (const auto& event : events)
      if (event.type == SyncEventType::sync) flags.push_back(event.isFullCycle);
    EXPECT_EQ(flags, c.fullCycleFlags) << c.scopes.size() << (c.backedOff ? " with back-off" : "");
  }
}

TEST_F(HttpScopePass, AnUploadAnswerWithoutCursorKeepsTheUploadCursor) {
  HttpSyncDevice device(backend_);
  device.addSealedEpoch("e1");
  runTask(device.transport().sync());
  const auto uploadBefore = uploadCursor(device);
  ASSERT_TRUE(uploadBefore);
  device.addSealedEpoch("e2");
  backend_.script("POST", "/sync/uploads/lease/",
                  FakeHttpResponse::json(200, {{"lease_token", "l"},
                                               {"workspace_id", kPersonalScope},
                                               {"bytes_allocated", 1},
                                               {"expires_in_seconds", 60}}));
  backend_.script("POST", "/sync/uploads/", FakeHttpResponse::json(200, {{"applied_local_changes", 1}}));
  EXPECT_FALSE(run(device));
  EXPECT_EQ(uploadCursor(device), uploadBefore);
  EXPECT_EQ(downloadCursor(device), "s1");
}

TEST_F(HttpScopePass, ATokenWithConflictingClaimsUploadsNothing) {
  const auto now = SystemClock::instance().now().seconds();
  HttpSyncDevice device(backend_,
                        FakeBackend::mintToken({{"sub", "alice"}, {"user_id", "mallory"}, {"exp", now + 3600}}));
  device.addSealedEpoch("e1");
  const auto failure = run(device);
  ASSERT_TRUE(failure);
  EXPECT_EQ(syncFailureText(failure), "Access token has conflicting canonical principal claims.");
  EXPECT_EQ(backend_.countOf("POST", "/sync/uploads/"), 0u);
  EXPECT_TRUE(
      device.logged("[HTTP SYNC] principal claim mismatch in token (sub != user_id); disabling principal scope "
                    "filter for this cycle"));
}

TEST_F(HttpScopePass, RecoveryPassRunsOnlyForTheFirstResolvedScope) {
  HttpSyncDevice device(backend_);
  device.scopes = {kPersonalScope, "w1"};
  auto recovery = std::make_shared<RecoveryNetworkSync>(device.collaborators());
  runTask(recovery->syncPersonalScope(kPersonalScope));
  EXPECT_TRUE(backend_.syncNodeRegistered(kPersonalScope, device.nodeId()));
  EXPECT_FALSE(backend_.syncNodeRegistered("w1", device.nodeId()));
  try {
    runTask(recovery->syncPersonalScope("w1"));
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Recovery Personal sync scope changed.");
  }
}

}  // namespace
}  // namespace qv::sync::http
