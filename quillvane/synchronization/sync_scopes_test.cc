// The HTTP sync scopes read from an account payload and a token principal.
#include "quillvane/synchronization/sync_scopes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/utils/app_logger.h"

namespace qv::synchronization {
namespace {

using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct ScopeCase {
  const char* name;
  Json payload;
  std::optional<std::string> principal;
  std::vector<std::string> scopes;
};

TEST(SyncScopes, PayloadTable) {
  const std::vector<ScopeCase> cases = {
      {"personal first, active workspaces in order, duplicates once",
       {{"workspace_id", "P"},
        {"workspaces", Json::array({{{"workspace_id", "W1"}, {"status", "ACTIVE"}},
                                    {{"workspace_id", "W2"}, {"status", "suspended"}},
                                    {{"id", "W3"}},
                                    {{"workspaceId", "P"}, {"status", "active"}}})}},
       std::nullopt,
       {"P", "W1", "W3"}},
      {"the first present personal member wins",
       {{"workspace_id", nullptr}, {"personalWorkspaceId", "P2"}, {"canonical_id", "C"}},
       std::nullopt,
       {"P2"}},
      {"a numeric id is written as its text", {{"workspace_id", 42}}, std::nullopt, {"42"}},
      {"the token principal before the payload's own id", {{"id", "U"}}, "T", {"T"}},
      {"the payload's id without a principal", {{"user_id", "U"}}, std::nullopt, {"U"}},
      {"an empty workspace_id ends the search, even with id and a principal",
       {{"workspace_id", ""}, {"id", "U"}, {"workspaces", Json::array({{{"id", "W1"}}})}},
       "T",
       {}},
      {"no personal id and no principal: nothing, not the first workspace",
       {{"workspaces", Json::array({{{"id", "W1"}}, {{"id", "W2"}}})}},
       std::nullopt,
       {}},
      {"workspaces that are no list or no maps are passed over",
       {{"workspace_id", "P"}, {"workspaces", Json::array({"W1", 7, {{"status", "active"}}})}},
       std::nullopt,
       {"P"}},
      {"not an object", Json::array({"P"}), "T", {}},
  };
  for (const ScopeCase& c : cases) {
    EXPECT_EQ(resolveAuthorizedSyncWorkspaceScopesFromUserPayload(c.payload, c.principal), c.scopes) << c.name;
  }
}

TEST(SyncScopes, TokenPrincipal) {
  auto sink = std::make_shared<test::RecordingSink>();
  AppLogger log(LogLevel::trace, sink);
  EXPECT_EQ(syncScopeTokenPrincipal({{"sub", "A"}, {"user_id", "A"}}, log), "A");
  EXPECT_EQ(syncScopeTokenPrincipal({{"user_id", "U"}}, log), "U");
  EXPECT_EQ(syncScopeTokenPrincipal({{"sub", ""}, {"user_id", "U"}}, log), "U");
  EXPECT_EQ(syncScopeTokenPrincipal({{"sub", 5}}, log), std::nullopt);
  EXPECT_THAT(sink->lines, IsEmpty());
  EXPECT_EQ(syncScopeTokenPrincipal({{"sub", "A"}, {"user_id", "B"}}, log), std::nullopt);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_THAT(sink->lines[0], ::testing::HasSubstr("[HTTP SYNC] principal claim mismatch in token (sub != user_id); "
                                                   "ignoring token principal fallback for sync scope resolution"));
}

TEST(SyncScopes, LogLineAndErrorKey) {
  EXPECT_EQ(formatResolvedSyncScopesForLog({}), "[HTTP SYNC] Resolved sync scopes: personal_scope_id=none, workspace_ids=[]");
  EXPECT_EQ(formatResolvedSyncScopesForLog({"P", "W1", "W3"}),
            "[HTTP SYNC] Resolved sync scopes: personal_scope_id=P, workspace_ids=[W1,W3]");
  EXPECT_EQ(synchronizationErrorPrefsKey("node-1"), "quillvane_syncPath_sync_error_node-1");
}

}  // namespace
}  // namespace qv::synchronization
