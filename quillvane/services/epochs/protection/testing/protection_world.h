// For tests of the protection jobs: the Epoch store's world (a real entry
// database file, the session's real keyring) with helpers to seed rows, read
// them back past the data access layer and open their payloads.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/bloc/testing/epoch_store_world.h"
#include "quillvane/services/epochs/protection/protected_rows.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"

namespace qv::test {

inline const Instant kProtectionBase = Instant::fromSeconds(1'773'000'000);

// The plaintext Epoch number i: "Project <i % 7>@work <i>", a note, a
// category.
inline schema::EpochEntity numberedEpoch(int i) {
  schema::EpochEntity epoch;
  char id[16];
  std::snprintf(id, sizeof id, "e%04d", i);
  epoch.id = id;
  epoch.start = kProtectionBase + std::chrono::minutes(10 * i);
  epoch.end = epoch.start + std::chrono::minutes(5);
  epoch.title = "Project " + std::to_string(i % 7) + "@work " + std::to_string(i);
  epoch.body = "note " + std::to_string(i);
  epoch.category = "cat";
  epoch.userId = "u1";
  return epoch;
}

class ProtectionWorld : public EpochStoreWorld {
 protected:
  // Rows 0..n-1 in plaintext; each `deletedEvery`-th is soft-deleted.
  // One transaction: a commit per row would make large worlds slow.
  void seedPlaintext(int n, int deletedEvery = 0) {
    std::function<Task<void>()> fill = [this, n, deletedEvery]() -> Task<void> {
      for (int i = 0; i < n; ++i) {
        co_await database_->epochsDao().addEpoch(numberedEpoch(i));
        if (deletedEvery > 0 && i % deletedEvery == 0) co_await database_->epochsDao().remove(numberedEpoch(i));
      }
    };
    runTask(database_->connection().transaction(fill));
  }
  std::vector<schema::RetainedEpoch> stored() {
    std::vector<std::string> ids;
    for (const schema::Epoch& row : runTask(database_->epochsDao().getEpochsIncludingDeleted())) ids.push_back(row.id);
    return runTask(schema::readRetainedEpochsWithIds(*database_, ids));
  }
  std::optional<schema::RetainedEpoch> storedRow(const std::string& id) {
    std::vector<schema::RetainedEpoch> rows = runTask(schema::readRetainedEpochsWithIds(*database_, {id}));
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }
  schema::EpochEntity opened(const schema::RetainedEpoch& row) {
    return runTask(privacy_->decryptOrThrow(schema::EpochsDao::toEntity(row.row)));
  }
  // The personal data key a local session seals under, made when none is.
  epochs::PreparedKey personalKey() {
    runTask(keyManager_->ensureUmk());
    const auto keys = runTask(database_->contentKeyDao().getLocalPersonalContentKeys());
    EXPECT_FALSE(keys.empty());
    auto key = runTask(epochs::probeDataKey(*keyManager_, keys.front().id, "private", std::nullopt,
                                            SystemClock::instance()));
    EXPECT_TRUE(key.has_value());
    return *key;
  }
  std::vector<std::string> linesWith(const std::string& tag) const {
    std::vector<std::string> lines;
    for (const std::string& line : sink_->lines) {
      if (line.rfind(tag, 0) == 0) lines.push_back(line);
    }
    return lines;
  }
};

}  // namespace qv::test
