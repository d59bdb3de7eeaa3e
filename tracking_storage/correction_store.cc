// Ownership of the correction database: the registry of running review
// operations, the access check, borrowing, the review operation itself, its
// witness rows and the lease.
#include "tracking_storage/correction_store.h"

#include <mutex>
#include <system_error>

#include "base/async/context.h"
#include "tracking_storage/storage_database.h"

namespace qv::tracking {

namespace {

constexpr const char* kInProgress = "A correction review operation is in progress.";
constexpr const char* kClosed = "The correction store is closed.";
constexpr const char* kLeaseExpired = "The correction database lease expired.";
constexpr const char* kOtherOwner = "Another correction operation owns this database.";
constexpr const char* kNotCurrent = "The correction database operation is not current.";
constexpr const char* kOwnedClose = "An owned correction transaction cannot be closed.";
constexpr const char* kAlreadyActive = "A correction review operation is already active.";
constexpr const char* kDetached = "The correction profile is detached.";
constexpr const char* kWitnessNeedsOperation = "Correction witness requires an owned transaction.";

constexpr const char* kWitnessTable =
    "CREATE TABLE IF NOT EXISTS review_operation_witness (token TEXT PRIMARY KEY NOT NULL, digest TEXT NOT NULL)";

// The value of the running context under this key tells on whose behalf the
// code runs: the token of the review operation whose context it inherited.
const ContextKey<CorrectionReviewToken>& correctionReviewZoneKey() {
  static const ContextKey<CorrectionReviewToken> key("correction_review_operation");
  return key;
}

const CorrectionReviewOperationToken* currentZoneToken() {
  const CorrectionReviewToken* token = Context::current().find(correctionReviewZoneKey());
  return token != nullptr ? token->get() : nullptr;
}

// Canonical path -> the owning store that runs a review operation on it; an
// entry exists exactly while the operation runs. Guarded, because a whole
// window's materialization opens its stores on a worker thread while the
// loop may begin or end an operation.
std::mutex& activeCorrectionReviewStoresMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, std::shared_ptr<CorrectionStore>>& activeCorrectionReviewStores() {
  static std::map<std::string, std::shared_ptr<CorrectionStore>> stores;
  return stores;
}

std::shared_ptr<CorrectionStore> activeOwnerFor(const std::string& path) {
  std::lock_guard lock(activeCorrectionReviewStoresMutex());
  auto& stores = activeCorrectionReviewStores();
  auto found = stores.find(path);
  return found == stores.end() ? nullptr : found->second;
}

void registerActiveOwner(const std::string& path, std::shared_ptr<CorrectionStore> store) {
  std::lock_guard lock(activeCorrectionReviewStoresMutex());
  activeCorrectionReviewStores()[path] = std::move(store);
}

void unregisterActiveOwner(const std::string& path) {
  std::lock_guard lock(activeCorrectionReviewStoresMutex());
  activeCorrectionReviewStores().erase(path);
}

CorrectionStore* activeStoreFor(const std::string& path) { return activeOwnerFor(path).get(); }

}  // namespace

// --- The store

CorrectionStore::CorrectionStore(sqlite::Connection connection, std::string path)
    : connection_(std::move(connection)), path_(std::move(path)) {}

CorrectionStore::CorrectionStore(std::shared_ptr<CorrectionStore> owner, std::string path,
                                 CorrectionReviewToken leaseToken)
    : path_(std::move(path)), owner_(std::move(owner)), leaseToken_(std::move(leaseToken)) {}

CorrectionStore::~CorrectionStore() = default;

std::shared_ptr<CorrectionStore> CorrectionStore::file(const std::filesystem::path& file) {
  std::string path = correctionReviewDatabaseFile(file).string();
  std::shared_ptr<CorrectionStore> owner = activeOwnerFor(path);
  if (!owner) {
    std::shared_ptr<CorrectionStore> store(new CorrectionStore(openStorageDatabaseFile(path), path));
    store->checkAccess();
    initializeStorageSchema(*store->connection_, [&store](sqlite::Connection&) { store->createSchema(); });
    return store;
  }
  if (currentZoneToken() != owner->operationToken_.get()) throw StateError(kInProgress);
  return std::shared_ptr<CorrectionStore>(new CorrectionStore(owner, path, owner->operationToken_));
}

void CorrectionStore::close() {
  if (!owner_ && closed_) return;
  checkAccess();
  if (!owner_ && ownsTransaction_) throw StateError(kOwnedClose);
  closed_ = true;
  if (connection_) connection_->close();
}

bool CorrectionStore::inOwnOperation() const {
  return operationToken_ != nullptr && currentZoneToken() == operationToken_.get();
}

void CorrectionStore::checkAccess() {
  if (closed_) throw StateError(kClosed);
  CorrectionStore& owner = effective();
  if (owner_ && (!owner.ownsTransaction_ || leaseToken_ != owner.operationToken_)) throw StateError(kLeaseExpired);
  CorrectionStore* active = activeStoreFor(path_);
  if (active != nullptr && active != &owner) throw StateError(kOtherOwner);
  if (!owner.ownsTransaction_) return;
  if (owner.inOwnOperation() && owner.attachmentCheck_()) return;
  throw StateError(kNotCurrent);
}

sqlite::Connection& CorrectionStore::db() {
  checkAccess();
  return *effective().connection_;
}

// --- The review operation

// Steps of one review operation on an owning store. Whatever ends the
// operation (a failure, a cancellation of the waiting task, or success)
// leaves no open transaction and no registry entry behind.
class CorrectionReviewOperation {
 public:
  CorrectionReviewOperation(std::shared_ptr<CorrectionStore> store, std::function<bool()> isAttached)
      : store_(std::move(store)) {
    store_->checkAccess();
    if (store_->owner_ || store_->ownsTransaction_) throw StateError(kAlreadyActive);
    if (!isAttached()) throw StateError(kDetached);
    store_->db().execute("BEGIN IMMEDIATE");
    store_->ownsTransaction_ = true;
    store_->operationToken_ = std::make_shared<const CorrectionReviewOperationToken>();
    store_->attachmentCheck_ = std::move(isAttached);
    registerActiveOwner(store_->path_, store_);
    begun_ = true;
  }

  CorrectionReviewOperation(const CorrectionReviewOperation&) = delete;
  CorrectionReviewOperation& operator=(const CorrectionReviewOperation&) = delete;

  ~CorrectionReviewOperation() {
    if (!begun_) return;
    if (!committed_) {
      try {
        store_->connection_->execute("ROLLBACK");
      } catch (...) {
        // The transaction may be gone already; the file is what it was.
      }
    }
    store_->ownsTransaction_ = false;
    store_->operationToken_.reset();
    store_->attachmentCheck_ = nullptr;
    unregisterActiveOwner(store_->path_);
  }

  const CorrectionReviewToken& token() const { return store_->operationToken_; }

  static Task<void> body(CorrectionReviewOperation& operation, std::function<Task<void>()> work,
                         std::function<Task<void>()> completion) {
    Task<void> running = work();
    co_await std::move(running);
    operation.requireAttached();
    Task<void> completing = completion();
    co_await std::move(completing);
    operation.requireAttached();
    operation.store_->db().execute("COMMIT");
    operation.committed_ = true;
  }

 private:
  void requireAttached() {
    if (!store_->attachmentCheck_()) throw StateError(kDetached);
  }

  std::shared_ptr<CorrectionStore> store_;
  bool begun_ = false;
  bool committed_ = false;
};

namespace detail {

Task<void> runErasedReviewOperation(std::shared_ptr<CorrectionStore> store, std::function<bool()> isAttached,
                                    std::function<Task<void>()> operation, std::function<Task<void>()> completion) {
  CorrectionReviewOperation running(std::move(store), std::move(isAttached));
  Task<void> body = CorrectionReviewOperation::body(running, std::move(operation), std::move(completion));
  Task<void> zoned = withContext(correctionReviewZoneKey(), running.token(), std::move(body));
  co_await std::move(zoned);
}

}  // namespace detail

// --- Witness rows

void CorrectionStore::ensureWitnessTable() { db().execute(kWitnessTable); }

std::optional<std::string> readReviewOperationWitness(CorrectionStore& store, const std::string& token) {
  store.ensureWitnessTable();
  std::optional<sqlite::Row> row =
      store.db().queryOne("SELECT digest FROM review_operation_witness WHERE token = ?", {token});
  if (!row) return std::nullopt;
  return row->getText("digest");
}

void writeReviewOperationWitness(CorrectionStore& store, const std::string& token, const std::string& digest) {
  CorrectionStore& owner = store.effective();
  if (!owner.ownsTransaction_ || !owner.inOwnOperation()) throw StateError(kWitnessNeedsOperation);
  store.ensureWitnessTable();
  store.db().execute("INSERT INTO review_operation_witness(token,digest) VALUES (?,?)", {token, digest});
}

void clearReviewOperationWitness(CorrectionStore& store, const std::string& token) {
  store.ensureWitnessTable();
  store.db().execute("DELETE FROM review_operation_witness WHERE token = ?", {token});
}

// --- Borrowing

sqlite::Connection& CorrectionReviewDatabaseLease::database() const {
  owner_->checkAccess();
  if (!owner_->ownsTransaction_ || owner_->operationToken_ != token_) throw StateError(kLeaseExpired);
  return *owner_->connection_;
}

std::optional<CorrectionReviewDatabaseLease> borrowCorrectionReviewDatabase(const std::filesystem::path& file) {
  std::string path = correctionReviewDatabaseFile(file).string();
  std::shared_ptr<CorrectionStore> owner = activeOwnerFor(path);
  if (!owner) return std::nullopt;
  owner->checkAccess();
  return CorrectionReviewDatabaseLease(owner, owner->operationToken_);
}

// --- Canonical path

namespace {

std::filesystem::path canonicalPath(const std::string& file, int depth) {
  if (depth > 39) {
    throw std::filesystem::filesystem_error("Too many symbolic links in correction database path", file,
                                            std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  std::string existing = std::filesystem::absolute(file).string();
  std::vector<std::string> missing;
  while (!std::filesystem::exists(std::filesystem::symlink_status(existing))) {
    const std::size_t slash = existing.rfind('/');
    missing.insert(missing.begin(), existing.substr(slash + 1));
    existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
  }
  std::filesystem::path result;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(existing))) {
    std::string target = std::filesystem::read_symlink(existing).string();
    if (target.empty() || target.front() != '/') {
      const std::size_t slash = existing.rfind('/');
      target = (slash == 0 ? std::string() : existing.substr(0, slash)) + "/" + target;
    }
    result = canonicalPath(target, depth + 1);
  } else {
    result = std::filesystem::canonical(existing);
  }
  for (const std::string& segment : missing) result /= segment;
  return result;
}

}  // namespace

std::filesystem::path correctionReviewDatabaseFile(const std::filesystem::path& file) {
  return canonicalPath(file.string(), 0);
}

}  // namespace qv::tracking
