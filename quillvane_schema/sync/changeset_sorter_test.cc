#include "quillvane_schema/sync/changeset_sorter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qv::schema {
namespace {

using ::testing::ElementsAreArray;

struct OrderCase {
  std::vector<std::string> received;
  std::vector<std::string> merged;
};

class ChangesetOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ChangesetOrder, TablesFollowTheirDependencies) {
  EXPECT_THAT(ChangesetSorter::order(GetParam().received), ElementsAreArray(GetParam().merged));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangesetOrder,
    ::testing::Values(
        OrderCase{{}, {}},
        OrderCase{{"epoch_worklog_syncs", "epochs", "content_keys", "users"},
                  {"users", "epochs", "epoch_worklog_syncs", "content_keys"}},
        // A missing dependency imposes nothing.
        OrderCase{{"epoch_worklog_syncs", "users"}, {"epoch_worklog_syncs", "users"}},
        OrderCase{{"categories", "user_personal_informations", "users"},
                  {"categories", "users", "user_personal_informations"}},
        OrderCase{{"users", "categories", "epochs"}, {"users", "categories", "epochs"}},
        OrderCase{{"zeta", "epochs", "alpha", "users"}, {"zeta", "users", "epochs", "alpha"}}));

TEST(ChangesetSorterTest, SortKeepsEachTablesRows) {
  using Changeset = std::vector<std::pair<std::string, std::vector<int>>>;
  Changeset received = {{"epochs", {3, 1}}, {"content_keys", {}}, {"users", {2}}};
  Changeset sorted = ChangesetSorter::sort(received);
  EXPECT_EQ(sorted, (Changeset{{"users", {2}}, {"epochs", {3, 1}}, {"content_keys", {}}}));
}

}  // namespace
}  // namespace qv::schema
