#include "quillvane/services/autotracking/review/native_publication_gate.h"

#include <algorithm>
#include <map>
#include <exception>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/async/context.h"
#include "base/async/serial_gate.h"
#include "base/text/utf16_order.h"

namespace qv::autotracking {
namespace {

const ContextKey<const schema::Database*> kPublicationOwner{"autotracking publication owner"};
const ContextKey<const schema::Database*> kNativeTransactionOwner{"autotracking native transaction owner"};

// One gate per database while it is in use; an idle gate is dropped, so a
// closed database leaves nothing behind.
std::map<const schema::Database*, std::shared_ptr<SerialGate>>& gates() {
  static std::map<const schema::Database*, std::shared_ptr<SerialGate>> byDatabase;
  return byDatabase;
}

std::shared_ptr<SerialGate> gateFor(const schema::Database& database) {
  std::shared_ptr<SerialGate>& gate = gates()[&database];
  if (!gate) gate = std::make_shared<SerialGate>();
  return gate;
}

void dropIfIdle(const schema::Database& database, const std::shared_ptr<SerialGate>& gate) {
  const auto found = gates().find(&database);
  if (found != gates().end() && found->second == gate && !gate->isLocked() && gate->waiterCount() == 0) {
    gates().erase(found);
  }
}

Task<void> runOwning(const schema::Database* database, std::function<Task<void>()> action, bool nativeTransaction) {
  if (nativeTransaction) {
    Task<void> inner = withContext(kNativeTransactionOwner, database, action());
    co_await withContext(kPublicationOwner, database, std::move(inner));
  } else {
    co_await withContext(kPublicationOwner, database, action());
  }
}

}  // namespace

bool holdsAutotrackingNativePublicationGate(const schema::Database& database) {
  const schema::Database* const* owner = Context::current().find(kPublicationOwner);
  return owner && *owner == &database;
}

bool ownsAutotrackingNativeTransaction(const schema::Database& database) {
  const schema::Database* const* owner = Context::current().find(kNativeTransactionOwner);
  return owner && *owner == &database;
}

Task<void> runAutotrackingNativePublicationGate(schema::Database& database, std::function<Task<void>()> action,
                                                bool nativeTransaction) {
  if (holdsAutotrackingNativePublicationGate(database)) {
    co_await action();
    co_return;
  }
  std::shared_ptr<SerialGate> gate = gateFor(database);
  std::exception_ptr failure;
  {
    SerialGate::Guard guard = co_await gate->acquire();
    try {
      co_await runOwning(&database, std::move(action), nativeTransaction);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  dropIfIdle(database, gate);
  if (failure) std::rethrow_exception(failure);
}

Task<void> ensureAutotrackingNativeWitnessTable(schema::Database& database) {
  co_await database.connection().customStatement(
      "CREATE TABLE IF NOT EXISTS autotracking_operation_witness (token TEXT PRIMARY KEY, digest TEXT NOT NULL, "
      "epoch_ids TEXT NOT NULL, is_deleted INTEGER NOT NULL DEFAULT 0)");
}

constexpr char kAnyWitnessQuery[] = "SELECT token FROM autotracking_operation_witness LIMIT 1";
constexpr char kWitnessTableQuery[] =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'autotracking_operation_witness'";

Task<bool> hasPendingAutotrackingNativeOperations(schema::Database& database) {
  // Every gated read asks this twice: the table is made only when the file
  // lacks it, not with a schema statement on each call; a new table is empty.
  const sqlite::Rows table = co_await database.connection().select(kWitnessTableQuery);
  if (table.empty()) {
    co_await ensureAutotrackingNativeWitnessTable(database);
    co_return false;
  }
  const sqlite::Rows rows = co_await database.connection().select(kAnyWitnessQuery);
  co_return !rows.empty();
}

Task<bool> hasPendingAutotrackingEpochOperation(schema::Database& database, std::string epochId) {
  co_await ensureAutotrackingNativeWitnessTable(database);
  const sqlite::Rows rows = co_await database.connection().select("SELECT epoch_ids FROM autotracking_operation_witness");
  for (const sqlite::Row& row : rows) {
    const nlohmann::json ids = nlohmann::json::parse(row.getText("epoch_ids"));
    for (const nlohmann::json& id : ids) {
      if (id.is_string() && id.get_ref<const std::string&>() == epochId) co_return true;
    }
  }
  co_return false;
}

Task<void> writeAutotrackingNativeWitness(schema::Database& database, std::string token, std::string digest,
                                          std::vector<std::string> epochIds) {
  co_await ensureAutotrackingNativeWitnessTable(database);
  std::sort(epochIds.begin(), epochIds.end(), Utf16Less());
  const std::string ids = nlohmann::json(epochIds).dump();
  sqlite::Args args;
  args.emplace_back(std::move(token));
  args.emplace_back(std::move(digest));
  args.emplace_back(ids);
  std::string sql = "INSERT INTO autotracking_operation_witness(token,digest,epoch_ids) VALUES(?,?,?)";
  co_await database.connection().insert(std::move(sql), std::move(args));
}

}  // namespace qv::autotracking
