#include "quillvane/services/autotracking/review/sqlite_review_coherence.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/clock.h"
#include "base/async/context.h"
#include "base/fs/private_paths.h"
#include "base/ids/uuid.h"
#include "base/time/iso8601.h"
#include "tracking_contracts/errors.h"

// Debian's library is built with the pre-update hook; its header declares
// it only under the build's flag.
extern "C" {
void* sqlite3_preupdate_hook(sqlite3*,
                             void (*)(void*, sqlite3*, int, const char*, const char*, sqlite3_int64, sqlite3_int64),
                             void*);
int sqlite3_preupdate_old(sqlite3*, int, sqlite3_value**);
int sqlite3_preupdate_new(sqlite3*, int, sqlite3_value**);
int sqlite3_preupdate_count(sqlite3*);
}

namespace qv::autotracking {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kDetached = "The review profile is detached.";
constexpr const char* kDamaged = "The local review operation recovery journal is damaged.";
constexpr const char* kWitnessesDisagree = "The Epoch and review operation witnesses disagree.";
constexpr const char* kRowChanged = "A review row changed before operation recovery.";

struct CoveredTable {
  const char* name;
  std::vector<std::string> keys;
};

const std::vector<CoveredTable>& coveredTables() {
  static const std::vector<CoveredTable> tables{
      {"schema_metadata", {"key"}},
      {"review_decisions", {"suggestion_id"}},
      {"accepted_epoch_evidence", {"epoch_id", "constituent_id"}},
      {"review_relationships", {"source_suggestion_id", "related_suggestion_id", "kind"}},
      {"activity_curations", {"correction_id"}},
      {"contribution_review_operations", {"operation_sequence"}},
  };
  return tables;
}

const CoveredTable* coveredTable(const std::string& name) {
  for (const CoveredTable& table : coveredTables()) {
    if (name == table.name) return &table;
  }
  return nullptr;
}

// A journal whose contents cannot be replayed safely.
class DamagedJournal : public tracking::StateError {
 public:
  using tracking::StateError::StateError;
};

Json jsonOf(const sqlite::Value& value) {
  if (std::holds_alternative<std::int64_t>(value)) return std::get<std::int64_t>(value);
  if (std::holds_alternative<double>(value)) return std::get<double>(value);
  if (std::holds_alternative<std::string>(value)) return std::get<std::string>(value);
  if (std::holds_alternative<std::monostate>(value)) return nullptr;
  throw tracking::StateError("A review row holds a value the recovery journal cannot keep.");
}

sqlite::Value valueOf(const Json& json) {
  if (json.is_null()) return std::monostate{};
  if (json.is_number_integer()) return json.get<std::int64_t>();
  if (json.is_number_float()) return json.get<double>();
  if (json.is_string()) return json.get<std::string>();
  throw DamagedJournal(kDamaged);
}

Json rowObject(const sqlite::Row& row) {
  Json object = Json::object();
  for (std::size_t i = 0; i < row.size(); ++i) object[row.columns()[i]] = jsonOf(row.values()[i]);
  return object;
}

std::string keyText(const Json& row, const CoveredTable& table) {
  Json key = Json::array();
  for (const std::string& column : table.keys) key.push_back(row.at(column));
  return key.dump();
}

// SQLite's order of values in an index: null, numbers, texts (bytewise),
// blobs.
int valueRank(const sqlite::Value& value) {
  if (std::holds_alternative<std::monostate>(value)) return 0;
  if (std::holds_alternative<std::int64_t>(value) || std::holds_alternative<double>(value)) return 1;
  if (std::holds_alternative<std::string>(value)) return 2;
  return 3;
}

double numberOf(const sqlite::Value& value) {
  return std::holds_alternative<std::int64_t>(value) ? static_cast<double>(std::get<std::int64_t>(value))
                                                     : std::get<double>(value);
}

bool keyBefore(const std::vector<sqlite::Value>& a, const std::vector<sqlite::Value>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const int rank = valueRank(a[i]);
    if (rank != valueRank(b[i])) return rank < valueRank(b[i]);
    if (rank == 1) {
      if (std::holds_alternative<std::int64_t>(a[i]) && std::holds_alternative<std::int64_t>(b[i])) {
        if (a[i] != b[i]) return std::get<std::int64_t>(a[i]) < std::get<std::int64_t>(b[i]);
        continue;
      }
      if (numberOf(a[i]) != numberOf(b[i])) return numberOf(a[i]) < numberOf(b[i]);
    } else if (rank == 2 && a[i] != b[i]) {
      return std::get<std::string>(a[i]) < std::get<std::string>(b[i]);
    }
  }
  return a.size() < b.size();
}

std::string keyConditions(const CoveredTable& table);

// The review rows an operation changes, taken from SQLite's pre-update hook
// on the review connection: each row's image before the first change that
// touched it. Its records are those of a full comparison of the six tables
// before and after (every table is scanned in key order: five are WITHOUT
// ROWID, the sixth's key is its rowid) without reading them in full.
class ReviewChangeRecorder {
 public:
  explicit ReviewChangeRecorder(sqlite::Connection& connection) : connection_(connection), db_(connection.raw()) {
    for (const CoveredTable& table : coveredTables()) {
      std::vector<std::string> names;
      for (const sqlite::ColumnInfo& column : connection.columnsOf(table.name)) names.push_back(column.name);
      columns_.push_back(std::move(names));
    }
    touched_.resize(coveredTables().size());
    sqlite3_preupdate_hook(db_, &ReviewChangeRecorder::onChange, this);
  }
  ~ReviewChangeRecorder() { stop(); }
  // Before the connection may close.
  void stop() {
    if (db_) sqlite3_preupdate_hook(db_, nullptr, nullptr);
    db_ = nullptr;
  }
  ReviewChangeRecorder(const ReviewChangeRecorder&) = delete;
  ReviewChangeRecorder& operator=(const ReviewChangeRecorder&) = delete;

  // The change records, in the order of the full comparison: per table,
  // the rows that existed before in key order, then the new ones.
  Json changes() {
    if (failure_) std::rethrow_exception(failure_);
    Json changes = Json::array();
    for (std::size_t t = 0; t < coveredTables().size(); ++t) {
      std::vector<const Touched*> earlier;
      std::vector<const Touched*> added;
      for (const auto& [key, row] : touched_[t]) (row.before.is_null() ? added : earlier).push_back(&row);
      auto byKey = [](const Touched* a, const Touched* b) { return keyBefore(a->key, b->key); };
      std::sort(earlier.begin(), earlier.end(), byKey);
      std::sort(added.begin(), added.end(), byKey);
      earlier.insert(earlier.end(), added.begin(), added.end());
      const CoveredTable& table = coveredTables()[t];
      for (const Touched* row : earlier) {
        std::optional<sqlite::Row> now = connection_.queryOne(
            std::string("SELECT * FROM ") + table.name + " WHERE " + keyConditions(table), row->key);
        const Json after = now ? rowObject(*now) : Json(nullptr);
        if (row->before.dump() == after.dump()) continue;
        Json change;
        change["table"] = table.name;
        change["key"] = row->keyText;
        change["before"] = row->before;
        change["after"] = after;
        changes.push_back(std::move(change));
      }
    }
    return changes;
  }

 private:
  struct Touched {
    std::string keyText;
    std::vector<sqlite::Value> key;
    Json before;  // null: the row did not exist
  };

  static void onChange(void* context, sqlite3* db, int op, const char* schema, const char* name, sqlite3_int64,
                       sqlite3_int64) {
    auto* self = static_cast<ReviewChangeRecorder*>(context);
    if (self->failure_ || std::string_view(schema) != "main") return;
    try {
      const auto& tables = coveredTables();
      for (std::size_t t = 0; t < tables.size(); ++t) {
        if (name != std::string_view(tables[t].name)) continue;
        if (op != SQLITE_INSERT) self->touch(t, self->image(db, t, sqlite3_preupdate_old), true);
        if (op != SQLITE_DELETE) self->touch(t, self->image(db, t, sqlite3_preupdate_new), false);
      }
    } catch (...) {
      self->failure_ = std::current_exception();
    }
  }

  Json image(sqlite3* db, std::size_t table, int (*read)(sqlite3*, int, sqlite3_value**)) {
    const std::vector<std::string>& names = columns_[table];
    if (sqlite3_preupdate_count(db) != static_cast<int>(names.size())) {
      throw tracking::StateError("A review table changed its shape during an operation.");
    }
    Json row = Json::object();
    for (std::size_t i = 0; i < names.size(); ++i) {
      sqlite3_value* value = nullptr;
      if (read(db, static_cast<int>(i), &value) != SQLITE_OK || !value) {
        throw tracking::StateError("A review row could not be read for the recovery journal.");
      }
      row[names[i]] = jsonOfNative(value);
    }
    return row;
  }

  static Json jsonOfNative(sqlite3_value* value) {
    switch (sqlite3_value_type(value)) {
      case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_value_int64(value));
      case SQLITE_FLOAT:
        return sqlite3_value_double(value);
      case SQLITE_TEXT:
        return std::string(reinterpret_cast<const char*>(sqlite3_value_text(value)),
                           static_cast<std::size_t>(sqlite3_value_bytes(value)));
      case SQLITE_NULL:
        return nullptr;
      default:
        throw tracking::StateError("A review row holds a value the recovery journal cannot keep.");
    }
  }

  // The first image of a row is its state before the operation: an old
  // image is the row as it was, a new image of an untouched key a row that
  // did not exist.
  void touch(std::size_t table, const Json& row, bool existed) {
    std::string key = keyText(row, coveredTables()[table]);
    if (touched_[table].contains(key)) return;
    std::vector<sqlite::Value> values;
    for (const std::string& column : coveredTables()[table].keys) values.push_back(valueOf(row.at(column)));
    Touched entry{key, std::move(values), existed ? row : Json(nullptr)};
    touched_[table].emplace(std::move(key), std::move(entry));
  }

  sqlite::Connection& connection_;
  sqlite3* db_;
  std::vector<std::vector<std::string>> columns_;
  std::vector<std::map<std::string, Touched>> touched_;
  std::exception_ptr failure_;
};

void checkCoherentContext(SqliteAutotrackingReviewStore& store, const std::function<bool()>& isContextCurrent) {
  store.checkOpen();
  if (isContextCurrent && !isContextCurrent()) throw tracking::StateError(kDetached);
}

// --- The journal database: opened for each access, closed right after.

sqlite::Connection openJournal(const std::filesystem::path& path, bool create) {
  if (create) createPrivateFileIfMissing(path);
  sqlite::Connection journal = sqlite::Connection::open(
      path, {.mode = create ? sqlite::OpenOptions::Mode::readWriteCreate : sqlite::OpenOptions::Mode::readWrite});
  journal.execute("PRAGMA synchronous = FULL");
  if (create) {
    journal.execute(
        "CREATE TABLE IF NOT EXISTS operation_intent (id INTEGER PRIMARY KEY CHECK(id = 1), payload TEXT NOT NULL)");
  }
  return journal;
}

std::optional<std::string> readRecoveryJournal(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  sqlite::Connection journal = openJournal(path, false);
  if (!journal.tableExists("operation_intent")) return std::nullopt;
  std::optional<sqlite::Row> row = journal.queryOne("SELECT payload FROM operation_intent WHERE id = 1");
  if (!row) return std::nullopt;
  if (!std::holds_alternative<std::string>(row->values()[0])) return std::string();
  return row->getText("payload");
}

void writeRecoveryJournal(const std::filesystem::path& path, const std::string& envelope) {
  sqlite::Connection journal = openJournal(path, true);
  journal.execute("INSERT OR REPLACE INTO operation_intent(id, payload) VALUES (1, ?)", {envelope});
}

void discardRecoveryJournal(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return;
  sqlite::Connection journal = openJournal(path, false);
  if (journal.tableExists("operation_intent")) journal.execute("DELETE FROM operation_intent WHERE id = 1");
}

std::string envelopeOf(const std::string& payload, const std::string& digest, bool coherent) {
  Json envelope;
  envelope["payload"] = payload;
  envelope["digest"] = digest;
  if (coherent) envelope["coherent"] = true;
  return envelope.dump();
}

void markReviewCoherent(const std::filesystem::path& path) {
  std::optional<std::string> text = readRecoveryJournal(path);
  if (!text) throw tracking::StateError("The operation recovery intent is missing.");
  Json envelope = Json::parse(*text);
  envelope["coherent"] = true;
  writeRecoveryJournal(path, envelope.dump());
}

// --- Decoding a journal for recovery; anything unexpected is damage.

struct Intent {
  std::string payload;
  std::string digest;
  bool coherent = false;
  std::string token;
  Json changes;
};

Intent decodeEnvelope(const std::string& text) {
  const Json envelope = Json::parse(text, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("payload") || !envelope["payload"].is_string() ||
      !envelope.contains("digest") || !envelope["digest"].is_string()) {
    throw DamagedJournal(kDamaged);
  }
  Intent intent;
  intent.payload = envelope["payload"].get<std::string>();
  intent.digest = envelope["digest"].get<std::string>();
  if (coherentDigest(intent.payload) != intent.digest) throw DamagedJournal(kDamaged);
  intent.coherent = envelope.contains("coherent") && envelope["coherent"] == true;
  return intent;
}

void decodePayload(Intent& intent) {
  const Json payload = Json::parse(intent.payload, nullptr, false);
  if (!payload.is_object() || !payload.contains("token") || !payload["token"].is_string() ||
      !payload.contains("changes") || !payload["changes"].is_array()) {
    throw DamagedJournal(kDamaged);
  }
  intent.token = payload["token"].get<std::string>();
  intent.changes = payload["changes"];
}

// The token of a journal too damaged to trust, when it can still be read.
std::optional<std::string> tokenOfDamaged(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const Json envelope = Json::parse(*text, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("payload") || !envelope["payload"].is_string()) return std::nullopt;
  const Json payload = Json::parse(envelope["payload"].get<std::string>(), nullptr, false);
  if (!payload.is_object() || !payload.contains("token") || !payload["token"].is_string()) return std::nullopt;
  return payload["token"].get<std::string>();
}

// One change record, checked against the table's own columns: SQL is built
// only from names that the table declares.
struct Change {
  const CoveredTable* table;
  std::vector<sqlite::Value> key;
  Json before;
  Json after;
};

void requireOwnColumns(const Json& row, const CoveredTable& table, const std::vector<std::string>& columns) {
  if (row.is_null()) return;
  if (!row.is_object()) throw DamagedJournal(kDamaged);
  for (const auto& [column, value] : row.items()) {
    if (std::find(columns.begin(), columns.end(), column) == columns.end()) throw DamagedJournal(kDamaged);
    (void)valueOf(value);
  }
  for (const std::string& key : table.keys) {
    if (!row.contains(key)) throw DamagedJournal(kDamaged);
  }
}

std::vector<Change> decodeChanges(sqlite::Connection& connection, const Json& records) {
  std::map<std::string, std::vector<std::string>> columnsByTable;
  std::vector<Change> changes;
  for (const Json& record : records) {
    if (!record.is_object() || !record.contains("table") || !record["table"].is_string() || !record.contains("key") ||
        !record["key"].is_string() || !record.contains("before") || !record.contains("after")) {
      throw DamagedJournal(kDamaged);
    }
    const CoveredTable* table = coveredTable(record["table"].get<std::string>());
    if (!table) throw DamagedJournal("Unknown review recovery table.");
    if (!columnsByTable.contains(table->name)) {
      std::vector<std::string> names;
      for (const sqlite::ColumnInfo& column : connection.columnsOf(table->name)) names.push_back(column.name);
      columnsByTable.emplace(table->name, std::move(names));
    }
    const Json key = Json::parse(record["key"].get<std::string>(), nullptr, false);
    if (!key.is_array() || key.size() != table->keys.size()) throw DamagedJournal(kDamaged);
    Change change{table, {}, record["before"], record["after"]};
    for (const Json& part : key) change.key.push_back(valueOf(part));
    requireOwnColumns(change.before, *table, columnsByTable.at(table->name));
    requireOwnColumns(change.after, *table, columnsByTable.at(table->name));
    changes.push_back(std::move(change));
  }
  return changes;
}

std::string keyConditions(const CoveredTable& table) {
  std::string sql;
  for (const std::string& column : table.keys) {
    if (!sql.empty()) sql += " AND ";
    sql += column + " = ?";
  }
  return sql;
}

Json coherentRow(sqlite::Connection& connection, const Change& change) {
  std::optional<sqlite::Row> row = connection.queryOne(
      std::string("SELECT * FROM ") + change.table->name + " WHERE " + keyConditions(*change.table), change.key);
  return row ? rowObject(*row) : Json(nullptr);
}

void upsertRow(sqlite::Connection& connection, const Change& change) {
  std::string columns;
  std::string marks;
  std::string updates;
  sqlite::Args values;
  for (const auto& [column, value] : change.after.items()) {
    if (!columns.empty()) {
      columns += ",";
      marks += ", ";
    }
    columns += column;
    marks += "?";
    values.push_back(valueOf(value));
    const auto& keys = change.table->keys;
    if (std::find(keys.begin(), keys.end(), column) != keys.end()) continue;
    if (!updates.empty()) updates += ",";
    updates += column + " = excluded." + column;
  }
  std::string keyColumns;
  for (const std::string& key : change.table->keys) keyColumns += (keyColumns.empty() ? "" : ",") + key;
  const std::string conflict = updates.empty() ? "DO NOTHING" : "DO UPDATE SET " + updates;
  connection.execute(std::string("INSERT INTO ") + change.table->name + " (" + columns + ") VALUES (" + marks +
                         ") ON CONFLICT (" + keyColumns + ") " + conflict,
                     values);
}

void replayChanges(SqliteAutotrackingReviewStore& store, const Json& records,
                   const std::function<bool()>& isContextCurrent) {
  checkCoherentContext(store, isContextCurrent);
  sqlite::Connection& connection = store.coherentConnection();
  std::vector<Change> changes = decodeChanges(connection, records);
  connection.execute("BEGIN IMMEDIATE");
  try {
    for (const Change& change : changes) {
      const std::string current = coherentRow(connection, change).dump();
      if (current != change.before.dump() && current != change.after.dump()) throw DamagedJournal(kRowChanged);
    }
    connection.execute("PRAGMA defer_foreign_keys = ON");
    for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
      if (!change->after.is_null()) continue;
      connection.execute(std::string("DELETE FROM ") + change->table->name + " WHERE " +
                             keyConditions(*change->table),
                         change->key);
    }
    for (const CoveredTable& table : coveredTables()) {
      for (const Change& change : changes) {
        if (change.table == &table && !change.after.is_null()) upsertRow(connection, change);
      }
    }
    checkCoherentContext(store, isContextCurrent);
    connection.execute("COMMIT");
  } catch (...) {
    try {
      connection.execute("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

std::filesystem::path setAsideJournal(const std::filesystem::path& path) {
  std::string stamp = formatIso8601Utc(SystemClock::instance().now());
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  std::filesystem::path aside = path.string() + ".damaged-" + stamp;
  std::filesystem::rename(path, aside);
  return aside;
}

Task<void> completeOnly(AutotrackingEpochOperationCoordinator& partner, std::function<bool()> isCurrent) {
  co_await partner.completeOperationPublication(std::move(isCurrent));
}

}  // namespace

std::string coherentDigest(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed.");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

std::filesystem::path coherentJournalPath(const SqliteAutotrackingReviewStore& store, const std::string& ns) {
  const bool valid = !ns.empty() && std::all_of(ns.begin(), ns.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
  if (!valid) throw tracking::ArgumentError("Invalid local operation recovery namespace.");
  if (ns == kEpochsJournalNamespace) return store.recoveryJournalPath();
  return store.recoveryJournalPath().string() + "." + ns;
}

bool hasCoherentRecovery(SqliteAutotrackingReviewStore& store, const std::string& ns) {
  store.checkOpen();
  return readRecoveryJournal(coherentJournalPath(store, ns)).has_value();
}

Task<CoherentRecoveryOutcome> recoverCoherentOperations(SqliteAutotrackingReviewStore& store,
                                                        AutotrackingEpochOperationCoordinator& partner,
                                                        std::string ns, std::function<bool()> isContextCurrent) {
  checkCoherentContext(store, isContextCurrent);
  CoherentRecoveryOutcome outcome;
  if (store.coherentOperationOpen()) co_return outcome;
  const std::filesystem::path path = coherentJournalPath(store, ns);
  const std::optional<std::string> text = readRecoveryJournal(path);
  if (!text) co_return outcome;
  std::function<bool()> isCurrent = [&store, isContextCurrent] {
    return !store.isClosed() && (!isContextCurrent || isContextCurrent());
  };
  std::optional<std::string> untrusted;
  std::optional<std::string> witnessToken;
  try {
    Intent intent = decodeEnvelope(*text);
    checkCoherentContext(store, isContextCurrent);
    decodePayload(intent);
    witnessToken = intent.token;
    std::optional<std::string> witness = co_await partner.readOperationWitness(intent.token);
    checkCoherentContext(store, isContextCurrent);
    if (witness && *witness != intent.digest) throw DamagedJournal(kWitnessesDisagree);
    if (witness) {
      if (!intent.coherent) replayChanges(store, intent.changes, isContextCurrent);
      markReviewCoherent(path);
      co_await partner.clearOperationWitness(intent.token);
    }
    if (witness || intent.coherent) co_await completeOnly(partner, isCurrent);
    discardRecoveryJournal(path);
    outcome.recovered = true;
    co_return outcome;
  } catch (const DamagedJournal& damage) {
    untrusted = damage.what();
  }
  // Set aside: the review keeps what it has, and the partner is no longer
  // held back by a witness nobody can resolve.
  if (!witnessToken) witnessToken = tokenOfDamaged(text);
  outcome.setAside = setAsideJournal(path);
  outcome.reason = *untrusted;
  if (witnessToken) co_await partner.clearOperationWitness(*witnessToken);
  co_await completeOnly(partner, isCurrent);
  co_return outcome;
}

Task<void> runCoherentOperation(SqliteAutotrackingReviewStore& store, AutotrackingEpochOperationCoordinator& partner,
                                std::string ns, std::function<Task<void>()> action,
                                std::function<bool()> isContextCurrent) {
  checkCoherentContext(store, isContextCurrent);
  if (store.coherentOperationOpen()) {
    co_await action();
    co_return;
  }
  CoherentRecoveryOutcome earlier = co_await recoverCoherentOperations(store, partner, ns, isContextCurrent);
  (void)earlier;
  checkCoherentContext(store, isContextCurrent);
  const std::filesystem::path path = coherentJournalPath(store, ns);
  sqlite::Connection& connection = store.coherentConnection();
  ReviewChangeRecorder recorder(connection);
  const std::string token = generateUuidV4();
  connection.execute("BEGIN IMMEDIATE");
  auto marker = std::make_shared<const AutotrackingReviewCoherentOperation>();
  store.beginCoherentMode(marker);
  std::function<bool()> isCurrent = [&store, isContextCurrent] {
    return !store.isClosed() && (!isContextCurrent || isContextCurrent());
  };
  std::function<Task<void>()> persist = [&store, &partner, &recorder, token, path,
                                         isContextCurrent]() -> Task<void> {
    checkCoherentContext(store, isContextCurrent);
    Json payload;
    payload["token"] = token;
    payload["changes"] = recorder.changes();
    const std::string text = payload.dump();
    const std::string digest = coherentDigest(text);
    checkCoherentContext(store, isContextCurrent);
    writeRecoveryJournal(path, envelopeOf(text, digest, false));
    co_await partner.writeOperationWitness(token, digest);
    checkCoherentContext(store, isContextCurrent);
  };
  std::exception_ptr failure;
  try {
    Task<void> native = partner.runNativeOperation(action, persist, isCurrent);
    co_await withContext(autotrackingReviewCoherentZoneKey(), AutotrackingReviewCoherentMarker(marker),
                         std::move(native));
    connection.execute("COMMIT");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    partner.discardOperationPublication();
    try {
      connection.execute("ROLLBACK");
    } catch (...) {
    }
    recorder.stop();
    store.endCoherentMode();
    std::rethrow_exception(failure);
  }
  bool completed = false;
  try {
    markReviewCoherent(path);
    completed = true;
  } catch (...) {
  }
  if (completed) {
    completed = false;
    try {
      co_await partner.clearOperationWitness(token);
      co_await partner.completeOperationPublication(isCurrent);
      discardRecoveryJournal(path);
      completed = true;
    } catch (...) {
    }
  }
  if (!completed) partner.discardOperationPublication();
  recorder.stop();
  store.endCoherentMode();
}

}  // namespace qv::autotracking
