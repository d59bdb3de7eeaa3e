// The user's activity curations with undo and redo, in the correction
// database. A newer curation of the same activity replaces the older one and
// remembers it. Inside a running correction review operation the store
// borrows the operation's connection, so its changes commit or roll back
// with the operation; an owned store is refused while an operation owns the
// file. Rows are never deleted, only switched between active and inactive.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/sqlite/connection.h"
#include "tracking_storage/correction_store.h"
#include "tracking_storage/review_activity_curation_record.h"

namespace qv::tracking {

class ReviewActivityCurationStore {
 public:
  // Outside a running operation's context on the file: StateError "The
  // correction database operation is not current.".
  static std::unique_ptr<ReviewActivityCurationStore> file(const std::filesystem::path& file);

  ReviewActivityCurationStore(const ReviewActivityCurationStore&) = delete;
  ReviewActivityCurationStore& operator=(const ReviewActivityCurationStore&) = delete;

  bool isBorrowed() const { return lease_.has_value(); }
  // An owned store closes its connection (twice is harmless); closing a
  // borrowed store twice is refused.
  void close();

  // Active curations, ascending creation instant, then id.
  std::vector<ReviewActivityCurationRecord> activeRecords();
  // Stores the record, replacing the last active curation that shares a
  // source event with it. The same curation again changes nothing; another
  // one under a used id: StateError "A curation correction identifier was
  // reused.".
  void apply(const ReviewActivityCurationRecord& record);
  // Deactivates the curation and brings back the one it replaced. Nothing
  // happens for an unknown or inactive id.
  void undo(const std::string& correctionId);
  // Reactivates an undone curation and deactivates the one it replaced;
  // StateError "Curation correction not found." for an unknown id.
  void redo(const std::string& correctionId);

 private:
  explicit ReviewActivityCurationStore(std::string path);
  explicit ReviewActivityCurationStore(CorrectionReviewDatabaseLease lease);

  // The connection a statement may use now (see the header).
  sqlite::Connection& connection();
  void createSchema();
  template <class F>
  void unitOfWork(F&& work);
  std::optional<ReviewActivityCurationRecord> recordWithId(const std::string& correctionId);
  void setActive(const std::string& correctionId, bool active);

  std::optional<CorrectionReviewDatabaseLease> lease_;
  std::optional<sqlite::Connection> own_;
  std::string path_;
  bool closed_ = false;
  int savepointCounter_ = 0;
};

void createReviewActivityCurationSchema(sqlite::Connection& db);

}  // namespace qv::tracking
