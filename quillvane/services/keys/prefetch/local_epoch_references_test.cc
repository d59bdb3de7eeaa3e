// The local-reference probe over a real entry database file: which live,
// encrypted Epochs count as still needing a data key.
#include "quillvane/services/keys/prefetch/local_epoch_references.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/database_config.h"
#include "testing/fakes/temp_dir.h"

namespace qv::keys::test {
namespace {

schema::EpochEntity sealedEpoch(std::string id, std::string dekId, std::string visibility,
                                std::optional<std::string> workspaceId) {
  schema::EpochEntity epoch;
  epoch.id = std::move(id);
  epoch.start = Instant::fromSeconds(1'765'880'400);
  epoch.end = Instant::fromSeconds(1'765'884'000);
  epoch.isEncrypted = true;
  epoch.encryptedPayload = "{}";
  epoch.dekId = std::move(dekId);
  epoch.visibility = std::move(visibility);
  epoch.workspaceId = std::move(workspaceId);
  return epoch;
}

struct ProbeCase {
  const char* scope;
  std::optional<std::string> workspaceId;
  const char* dekId;
  bool referenced;
};

TEST(LocalEpochReferencesTest, OnlyLiveEncryptedEpochsOfTheScopeCount) {
  qv::test::TempDir dir;
  std::shared_ptr<schema::Database> database = schema::Database::withConfig(
      std::make_shared<schema::SqliteQuillvaneDatabaseConfig>(dir.file("entries.sqlite")));
  schema::EpochsDao& epochs = database->epochsDao();
  runTask(epochs.addEpoch(sealedEpoch("e1", "dek-private", "private", std::nullopt)));
  runTask(epochs.addEpoch(sealedEpoch("e2", "dek-private-blank", "private", std::string())));
  runTask(epochs.addEpoch(sealedEpoch("e3", "dek-team", "team", std::string("ws-1"))));
  runTask(epochs.addEpoch(sealedEpoch("e4", "dek-team-blank", "team", std::string())));
  const schema::EpochEntity deleted =
      runTask(epochs.addEpoch(sealedEpoch("e5", "dek-deleted", "private", std::nullopt)));
  runTask(epochs.remove(deleted));
  schema::EpochEntity plain;
  plain.id = "e6";
  plain.start = Instant::fromSeconds(1'765'880'400);
  plain.dekId = "dek-plain";
  runTask(epochs.addEpoch(plain));

  const std::vector<ProbeCase> cases = {
      {"personal", std::nullopt, "dek-private", true},
      {"personal", std::nullopt, "dek-private-blank", true},
      {"personal", std::nullopt, "dek-team", false},
      {"workspace", std::string("ws-1"), "dek-team", true},
      {"workspace", std::string("ws-2"), "dek-team", false},
      {"workspace", std::string("ws-1"), "dek-private", false},
      // An absent workspace id compares as the empty text.
      {"workspace", std::nullopt, "dek-team-blank", true},
      {"personal", std::nullopt, "dek-deleted", false},
      {"personal", std::nullopt, "dek-plain", false},
      {"personal", std::nullopt, "dek-unknown", false},
  };
  const HasLocalEpochReferences probe = localEpochReferencesIn(database);
  for (const ProbeCase& row : cases) {
    EXPECT_EQ(runTask(probe(row.scope, row.workspaceId, row.dekId)), row.referenced)
        << row.scope << " " << row.workspaceId.value_or("(none)") << " " << row.dekId;
  }
  runTask(database->close());
}

}  // namespace
}  // namespace qv::keys::test
