#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/async/run.h"
#include "quillvane/bloc/workspace_filter_bloc.h"

namespace qv {
namespace {

schema::EpochEntity epoch(const std::string& id, const std::string& visibility, std::optional<std::string> workspace) {
  schema::EpochEntity entity;
  entity.id = id;
  entity.visibility = visibility;
  entity.workspaceId = std::move(workspace);
  return entity;
}

std::vector<std::string> ids(const std::vector<schema::EpochEntity>& epochs) {
  std::vector<std::string> out;
  for (const auto& e : epochs) out.push_back(*e.id);
  return out;
}

WorkspaceMetadata workspace(const std::string& id) {
  return WorkspaceMetadata::fromJson({{"workspace_id", id}, {"workspace_name", id}, {"role", "member"},
                                      {"status", "active"}});
}

TEST(WorkspaceFilterTest, EachFilterKeepsWhatItMatchesInOrder) {
  const std::vector<schema::EpochEntity> epochs = {
      epoch("private", "private", std::nullopt),
      epoch("privateWithWorkspace", "private", "w1"),
      epoch("teamWithoutWorkspace", "team", std::nullopt),
      epoch("teamWithEmptyWorkspace", "team", ""),
      epoch("teamW1", "team", "w1"),
      epoch("teamW2", "team", "w2"),
  };
  const struct {
    WorkspaceFilter filter;
    std::vector<std::string> kept;
  } cases[] = {
      {AllFilter{},
       {"private", "privateWithWorkspace", "teamWithoutWorkspace", "teamWithEmptyWorkspace", "teamW1", "teamW2"}},
      {PrivateFilter{}, {"private", "privateWithWorkspace", "teamWithoutWorkspace", "teamWithEmptyWorkspace"}},
      {WorkspaceIdFilter{"w1"}, {"teamW1"}},
      {WorkspaceIdFilter{"w3"}, {}},
  };
  WorkspaceFilterBloc bloc;
  for (const auto& c : cases) {
    bloc.selectFilter(c.filter);
    EXPECT_EQ(ids(bloc.epochFilterTransformer()(epochs)), c.kept) << c.filter.index();
  }
}

TEST(WorkspaceFilterTest, EqualityAndHashAgree) {
  const WorkspaceFilterHash hash;
  EXPECT_EQ(WorkspaceFilter(WorkspaceIdFilter{"w1"}), WorkspaceFilter(WorkspaceIdFilter{"w1"}));
  EXPECT_EQ(hash(WorkspaceIdFilter{"w1"}), hash(WorkspaceIdFilter{"w1"}));
  EXPECT_NE(WorkspaceFilter(WorkspaceIdFilter{"w1"}), WorkspaceFilter(WorkspaceIdFilter{"w2"}));
  EXPECT_NE(WorkspaceFilter(AllFilter{}), WorkspaceFilter(PrivateFilter{}));
  const std::unordered_set<WorkspaceFilter, WorkspaceFilterHash> set = {AllFilter{}, PrivateFilter{}, AllFilter{},
                                                                        WorkspaceIdFilter{"w1"}};
  EXPECT_EQ(set.size(), 3u);
}

TEST(WorkspaceFilterBlocTest, ReselectingRepublishesAndDisposeSilencesIt) {
  WorkspaceFilterBloc bloc;
  int published = 0;
  Subscription listening = bloc.filter().listen([&](const WorkspaceFilter&) { ++published; });
  EXPECT_EQ(published, 1) << "the selection replays";
  bloc.selectFilter(PrivateFilter{});
  bloc.selectFilter(PrivateFilter{});
  EXPECT_EQ(published, 3);
  bloc.dispose();
  bloc.dispose();
  bloc.selectFilter(AllFilter{});
  bloc.setAvailableWorkspaces({workspace("w1")});
  EXPECT_EQ(published, 3);
  EXPECT_EQ(bloc.currentFilterValue(), WorkspaceFilter(PrivateFilter{}));
  EXPECT_TRUE(bloc.availableWorkspacesValue().empty());
}

TEST(WorkspaceFilterBlocTest, AFailedLoadPublishesNoneAndAFailedRefreshKeepsTheList) {
  bool fail = false;
  WorkspaceFilterBloc bloc([&](bool) -> Task<std::vector<WorkspaceMetadata>> {
    if (fail) throw std::runtime_error("offline");
    co_return std::vector<WorkspaceMetadata>{workspace("w1")};
  });
  EXPECT_TRUE(bloc.availableWorkspacesValue().empty());
  runTask(bloc.loadAvailableWorkspaces());
  ASSERT_EQ(bloc.availableWorkspacesValue().size(), 1u);

  fail = true;
  ::testing::internal::CaptureStdout();
  runTask(bloc.refreshWorkspaces());
  EXPECT_EQ(bloc.availableWorkspacesValue().size(), 1u);
  runTask(bloc.loadAvailableWorkspaces());
  EXPECT_TRUE(bloc.availableWorkspacesValue().empty());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Warning: Failed to refresh workspaces: "), std::string::npos);
  EXPECT_NE(printed.find("Warning: Failed to load available workspaces: "), std::string::npos);

  bloc.dispose();
  ::testing::internal::CaptureStdout();
  runTask(bloc.loadAvailableWorkspaces());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(WorkspaceFilterBlocTest, WithoutALoaderALocalProfileHasNoWorkspaces) {
  WorkspaceFilterBloc bloc;
  runTask(bloc.loadAvailableWorkspaces());
  EXPECT_TRUE(bloc.availableWorkspacesValue().empty());
  bloc.setAvailableWorkspaces({workspace("w1"), workspace("w2")});
  EXPECT_EQ(bloc.availableWorkspacesValue().size(), 2u);
}

}  // namespace
}  // namespace qv
