// The history checkpoint over rows the caller holds and over a real entry
// database file: which changes move the digest and which do not.
#include "quillvane/services/recovery/personal_history_checkpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "testing/fakes/temp_dir.h"

namespace qv::recovery {
namespace {

using Json = nlohmann::json;
using Calculator = PersonalHistoryCheckpointCalculator;

Json row(const std::string& id, std::int64_t start = 1'773'000'000) {
  return Json{{"id", id},
              {"start", start},
              {"end", start + 300},
              {"title", ""},
              {"body", nullptr},
              {"category", nullptr},
              {"project_key", nullptr},
              {"project_key_canonical", nullptr},
              {"is_deleted", 0},
              {"hlc", "2026-03-04T10:11:12.000Z-0000-node"},
              {"node_id", "node"},
              {"modified", "2026-03-04T10:11:12.000Z-0000-node"},
              {"is_encrypted", 1},
              {"encrypted_payload", "payload-" + id},
              {"dek_id", "dek-a"},
              {"payload_hash", "hash-" + id},
              {"visibility", "private"},
              {"workspace_id", nullptr},
              {"is_billable", nullptr}};
}

Json with(Json base, const std::string& column, Json value) {
  base[column] = std::move(value);
  return base;
}

Json without(Json base, const std::string& column) {
  base.erase(column);
  return base;
}

std::string digestOf(const std::vector<Json>& rows, const std::string& principal = "principal-1") {
  return Calculator::calculateFromRows(principal, rows).digest;
}

TEST(HistoryCheckpoint, AnEmptyHistoryHashesTheBareContractArray) {
  const PersonalHistoryCheckpoint checkpoint = Calculator::calculateFromRows("principal-1", {});
  EXPECT_EQ(checkpoint.digest, "31377b45d0a274a159145ba093bfd0e5fe43930058b8fba8b31ba61f2d46c3da");
  EXPECT_EQ(checkpoint.recordCount, 0);
  EXPECT_EQ(checkpoint.tombstoneCount, 0);
  EXPECT_EQ(checkpoint.toJson().dump(),
            "{\"contract\":\"personal_history_checkpoint.v1\",\"digest\":"
            "\"31377b45d0a274a159145ba093bfd0e5fe43930058b8fba8b31ba61f2d46c3da\",\"record_count\":0,"
            "\"tombstone_count\":0}");
}

TEST(HistoryCheckpoint, ATombstoneCountsTwiceAndItsFlagMovesTheDigest) {
  const std::vector<Json> live = {row("a"), row("b")};
  const std::vector<Json> oneDeleted = {row("a"), with(row("b"), "is_deleted", 1)};
  const PersonalHistoryCheckpoint checkpoint = Calculator::calculateFromRows("principal-1", oneDeleted);
  EXPECT_EQ(checkpoint.recordCount, 2);
  EXPECT_EQ(checkpoint.tombstoneCount, 1);
  EXPECT_NE(checkpoint.digest, digestOf(live));
  EXPECT_EQ(Calculator::calculateFromRows("p", {with(row("x"), "is_deleted", "TRUE")}).tombstoneCount, 1);
}

// Rows that must give the digest of the reference rows {a, b}.
TEST(HistoryCheckpoint, EquivalentFormsGiveTheSameDigest) {
  const std::string reference = digestOf({row("a"), row("b")});
  struct Case {
    const char* name;
    std::vector<Json> rows;
    std::string principal;
  };
  const std::vector<Case> cases = {
      {"reversed order", {row("b"), row("a")}, "principal-1"},
      {"upper-case data key", {with(row("a"), "dek_id", "DEK-A"), row("b")}, "principal-1"},
      {"principal with blanks", {row("a"), row("b")}, "  principal-1 \t"},
      {"empty workspace", {with(row("a"), "workspace_id", ""), row("b")}, "principal-1"},
      {"absent workspace", {without(row("a"), "workspace_id"), row("b")}, "principal-1"},
      {"start as decimal text", {with(row("a"), "start", "1773000000"), row("b")}, "principal-1"},
      {"start as ISO text", {with(row("a"), "start", "2026-03-08T20:00:00.999Z"), row("b")}, "principal-1"},
      {"start as real", {with(row("a"), "start", 1773000000.75), row("b")}, "principal-1"},
      {"ignored columns", {with(with(row("a"), "user_id", "u9"), "visibility", "team"), row("b")}, "principal-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(digestOf(c.rows, c.principal), reference) << c.name;
}

// Changes of one column of row a that must move the digest.
TEST(HistoryCheckpoint, EveryReadColumnMovesTheDigest) {
  const std::string reference = digestOf({row("a")});
  const std::vector<std::pair<const char*, Json>> changes = {
      {"start", 1'773'000'001}, {"end", nullptr},        {"title", "t"},
      {"body", "n"},            {"category", "c"},       {"project_key", "P"},
      {"project_key_canonical", "p"}, {"hlc", "h2"},     {"node_id", "n2"},
      {"modified", "m2"},       {"is_encrypted", 0},     {"encrypted_payload", "other"},
      {"dek_id", "dek-b"},      {"payload_hash", "h"},   {"workspace_id", "ws-1"},
      {"is_billable", 1},
  };
  for (const auto& [column, value] : changes) {
    EXPECT_NE(digestOf({with(row("a"), column, value)}), reference) << column;
  }
  EXPECT_NE(digestOf({row("a")}, "principal-2"), reference);
}

TEST(HistoryCheckpoint, BillableIsTrueFalseOrNull) {
  const std::string two = digestOf({with(row("a"), "is_billable", 2)});
  const std::string one = digestOf({with(row("a"), "is_billable", true)});
  const std::string zero = digestOf({with(row("a"), "is_billable", 0)});
  const std::string absent = digestOf({without(row("a"), "is_billable")});
  EXPECT_EQ(two, one);
  EXPECT_EQ(zero, digestOf({with(row("a"), "is_billable", "false")}));
  EXPECT_EQ(absent, digestOf({row("a")}));
  EXPECT_NE(two, zero);
  EXPECT_NE(zero, absent);
}

TEST(HistoryCheckpoint, MalformedRowsAreRefusedWithTheirRule) {
  struct Case {
    const char* name;
    Json row;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"null title", with(row("a"), "title", nullptr), "Personal history field is missing."},
      {"no id", without(row("a"), "id"), "Personal history field is missing."},
      {"no hlc", without(row("a"), "hlc"), "Personal history field is missing."},
      {"no node id", without(row("a"), "node_id"), "Personal history field is missing."},
      {"no modified", without(row("a"), "modified"), "Personal history field is missing."},
      {"deleted yes", with(row("a"), "is_deleted", "yes"), "Invalid Personal history flag."},
      {"encrypted object", with(row("a"), "is_encrypted", Json::object()), "Invalid Personal history flag."},
      {"start word", with(row("a"), "start", "soon"), "Invalid Personal history timestamp."},
      {"end array", with(row("a"), "end", Json::array()), "Invalid Personal history timestamp."},
  };
  for (const Case& c : cases) {
    try {
      Calculator::calculateFromRows("principal-1", {c.row});
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const crypto::FormatError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
  }
  EXPECT_NO_THROW(Calculator::calculateFromRows("principal-1", {with(row("a"), "title", "")}));
}

TEST(HistoryCheckpoint, ABlankPrincipalIsAnArgumentError) {
  for (const char* principal : {"", "   "}) {
    try {
      Calculator::calculateFromRows(principal, {});
      ADD_FAILURE() << "accepted '" << principal << "'";
    } catch (const crypto::ArgumentError& error) {
      EXPECT_EQ(error.name(), "canonicalPrincipalId");
      EXPECT_EQ(error.message(), "must not be empty");
    }
  }
}

// The database entry point reads private rows, tombstones included, and
// agrees with the rows it read.
TEST(HistoryCheckpoint, TheDatabaseHistoryIncludesTombstonesAndLeavesTeamRowsOut) {
  test::TempDir dir;
  auto database = schema::Database::withConfig(
      std::make_shared<schema::AutotrackingNativeSqliteConfig>(dir.file("local.sqlite").string()));
  auto epoch = [](const char* id, const char* visibility) {
    schema::EpochEntity entity;
    entity.id = id;
    entity.start = Instant::fromSeconds(1'773'000'000);
    entity.end = Instant::fromSeconds(1'773'000'600);
    entity.title = std::string("title ") + id;
    entity.userId = "u1";
    entity.visibility = visibility;
    if (std::string(visibility) == "team") entity.workspaceId = "ws-1";
    return entity;
  };
  runTask(database->epochsDao().addEpoch(epoch("p1", "private")));
  runTask(database->epochsDao().addEpoch(epoch("p2", "private")));
  runTask(database->epochsDao().addEpoch(epoch("t1", "team")));
  const PersonalHistoryCheckpoint before = runTask(Calculator::calculate("principal-1", *database));
  EXPECT_EQ(before.recordCount, 2);
  EXPECT_EQ(before.tombstoneCount, 0);

  runTask(database->epochsDao().remove(epoch("p2", "private")));
  const PersonalHistoryCheckpoint after = runTask(Calculator::calculate("principal-1", *database));
  EXPECT_EQ(after.recordCount, 2);
  EXPECT_EQ(after.tombstoneCount, 1);
  EXPECT_NE(after.digest, before.digest);
  const std::vector<PersonalHistoryRow> rows = runTask(Calculator::readPrivateRows(*database));
  EXPECT_EQ(Calculator::calculateFromRows("principal-1", rows), after);

  runTask(database->epochsDao().remove(epoch("t1", "team")));
  EXPECT_EQ(runTask(Calculator::calculate("principal-1", *database)), after);
  runTask(database->close());
}

}  // namespace
}  // namespace qv::recovery
