#include "crdt/store/changeset_clauses.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv::crdt {
namespace {

const std::string kNode = "x' OR '1'='1";
const std::string kAfter = "2024-03-05T09:07:01.250Z-0000-6f1c2a9e-0b7d-4c3e-8a5f-9d2e4b6c8a10";
const std::string kAfterMicros = "2024-03-05T09:07:01.250431Z-0000-6f1c2a9e-0b7d-4c3e-8a5f-9d2e4b6c8a10";
const std::string kAfterMilli = "2024-03-05T09:07:01.250";

struct ClauseCase {
  std::string name;
  BaseQuery base;
  std::optional<std::string> onlyNodeId;
  std::optional<std::string> modifiedAfter;
  std::string sql;
  Args args;
};

void PrintTo(const ClauseCase& c, std::ostream* out) { *out << c.name; }

const std::vector<ClauseCase> kClauseCases = {
    {"NoFilter", {"SELECT * FROM epochs ORDER BY id", {}}, std::nullopt, std::nullopt,
     "SELECT * FROM epochs ORDER BY id", {}},
    {"OnlyNode", {"SELECT * FROM epochs ORDER BY id", {}}, kNode, std::nullopt,
     "SELECT * FROM epochs WHERE node_id = ?1 ORDER BY id", {kNode}},
    {"ModifiedAfter", {"SELECT * FROM epochs ORDER BY id", {}}, std::nullopt, kAfter,
     "SELECT * FROM epochs WHERE (modified > ?1 OR (modified >= ?2 AND modified < ?3)) AND modified COLLATE "
     "hlc_order > ?4 ORDER BY id",
     {kAfter, kAfterMilli + "0", kAfterMilli + ":", kAfter}},
    {"ModifiedAfterACursorWithMicroseconds", {"SELECT * FROM epochs ORDER BY id", {}}, std::nullopt, kAfterMicros,
     "SELECT * FROM epochs WHERE ((modified > ?1 AND modified < ?2) OR modified > ?3) AND modified COLLATE "
     "hlc_order > ?4 ORDER BY id",
     {kAfterMicros, kAfterMilli + "Z", kAfterMilli + "~", kAfterMicros}},
    {"ModifiedAfterATextOfAnotherShape", {"SELECT * FROM epochs ORDER BY id", {}}, std::nullopt, "0",
     "SELECT * FROM epochs WHERE modified COLLATE hlc_order > ?1 ORDER BY id", {std::string("0")}},
    {"BothBeforeOwnWhereWithItsArguments",
     {"SELECT * FROM epochs WHERE a = ? OR b = ?", {std::int64_t{1}, std::int64_t{2}}},
     kNode,
     kAfter,
     "SELECT * FROM epochs WHERE node_id = ?3 AND (modified > ?4 OR (modified >= ?5 AND modified < ?6)) AND "
     "modified COLLATE hlc_order > ?7 AND (a = ?1 OR b = ?2)",
     {std::int64_t{1}, std::int64_t{2}, kNode, kAfter, kAfterMilli + "0", kAfterMilli + ":", kAfter}},
    {"DollarPlaceholdersStayDollars",
     {"SELECT * FROM epochs WHERE n > $1", {std::int64_t{5}}},
     kNode,
     kAfter,
     "SELECT * FROM epochs WHERE node_id = $2 AND (modified > $3 OR (modified >= $4 AND modified < $5)) AND "
     "modified COLLATE hlc_order > $6 AND (n > $1)",
     {std::int64_t{5}, kNode, kAfter, kAfterMilli + "0", kAfterMilli + ":", kAfter}},
    {"NumberedPlaceholdersCountFromTheHighest",
     {"SELECT * FROM epochs WHERE n > ?2 AND m < ?1", {std::int64_t{1}, std::int64_t{2}}},
     std::nullopt,
     kAfter,
     "SELECT * FROM epochs WHERE (modified > ?3 OR (modified >= ?4 AND modified < ?5)) AND modified COLLATE "
     "hlc_order > ?6 AND (n > ?2 AND m < ?1)",
     {std::int64_t{1}, std::int64_t{2}, kAfter, kAfterMilli + "0", kAfterMilli + ":", kAfter}},
};

class ChangesetClausesTest : public ::testing::TestWithParam<ClauseCase> {};

TEST_P(ChangesetClausesTest, PutsBoundFiltersBeforeOwnWhere) {
  const ClauseCase& c = GetParam();
  const BaseQuery result = addChangesetClauses(c.base, c.onlyNodeId, c.modifiedAfter);
  EXPECT_EQ(result.sql, c.sql);
  EXPECT_EQ(result.args, c.args);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangesetClausesTest, ::testing::ValuesIn(kClauseCases),
                         [](const auto& info) { return info.param.name; });

TEST(ChangesetClauses, RefusesBaseQueriesThatAreNotOnePlainSelect) {
  const std::vector<BaseQuery> refused = {
      {"UPDATE epochs SET n = 1", {}},
      {"SELECT * FROM epochs UNION ALL SELECT * FROM epochs", {}},
      {"VALUES (1)", {}},
      {"SELECT * FROM epochs WHERE id = ?2", {std::string("a")}},
  };
  for (const BaseQuery& base : refused) {
    EXPECT_THROW(addChangesetClauses(base, kNode, kAfter), std::invalid_argument) << base.sql;
  }
  EXPECT_ANY_THROW(addChangesetClauses({"SELECT FROM WHERE", {}}, kNode, kAfter));
}

}  // namespace
}  // namespace qv::crdt
