// The native publication gate of an entry database: the one queue through
// which autotracking operations, the Epoch store's presentation reads and
// other publishers of Epochs run their gated sections, one at a time per
// database, in call order. A section started while its flow already holds
// the gate of that database runs directly. Also the witness table, whose
// rows mark native operations that are not yet resolved.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "quillvane_schema/database/database.h"

namespace qv::autotracking {

// Gives the action's result or passes its error on, releasing the gate in
// both cases. With nativeTransaction, the section also owns the database's
// native transaction.
Task<void> runAutotrackingNativePublicationGate(schema::Database& database, std::function<Task<void>()> action,
                                                bool nativeTransaction = false);

template <class T>
Task<T> runAutotrackingNativePublicationGate(schema::Database& database, std::function<Task<T>()> action,
                                             bool nativeTransaction = false) {
  std::optional<T> result;
  std::function<Task<void>()> keep = [&result, &action]() -> Task<void> { result.emplace(co_await action()); };
  co_await runAutotrackingNativePublicationGate(database, std::move(keep), nativeTransaction);
  co_return std::move(*result);
}

// Whether the running flow holds the gate, or owns the native transaction,
// of this database.
bool holdsAutotrackingNativePublicationGate(const schema::Database& database);
bool ownsAutotrackingNativeTransaction(const schema::Database& database);

// Creates the witness table when it is missing.
Task<void> ensureAutotrackingNativeWitnessTable(schema::Database& database);
// Whether the witness table holds a row.
Task<bool> hasPendingAutotrackingNativeOperations(schema::Database& database);
// Whether any witness row lists the Epoch.
Task<bool> hasPendingAutotrackingEpochOperation(schema::Database& database, std::string epochId);
// Epoch ids stored sorted, as a JSON array; a second row of one token fails.
Task<void> writeAutotrackingNativeWitness(schema::Database& database, std::string token, std::string digest,
                                          std::vector<std::string> epochIds);

}  // namespace qv::autotracking
