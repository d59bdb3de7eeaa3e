// The review's projection and correction stores, kept open between day
// materializations so each one does not read the schema and pragmas again.
// Opened on first use; a file replaced or deleted under a kept connection
// (a data reset) is opened afresh. Each use holds the lock for its whole
// run, so a materialization off the event loop and one on it never share a
// connection at once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "tracking_storage/correction_store.h"
#include "tracking_storage/projection_store.h"
#include "tracking_storage/review_activity_curation_store.h"

namespace qv::autotracking {

class KeptReviewStores {
 public:
  KeptReviewStores() = default;
  KeptReviewStores(const KeptReviewStores&) = delete;
  KeptReviewStores& operator=(const KeptReviewStores&) = delete;
  ~KeptReviewStores() { close(); }

  // Held while the stores below are used.
  std::unique_lock<std::mutex> use() { return std::unique_lock<std::mutex>(mutex_); }

  // The caller holds use().
  tracking::ProjectionStore& projection(const std::filesystem::path& file);
  tracking::CorrectionStore& corrections(const std::filesystem::path& file);
  tracking::ReviewActivityCurationStore& curations(const std::filesystem::path& file);
  // Whether a review operation holds the corrections file: its own context
  // reads through the operation's connection, so a kept one is not used.
  static bool correctionsHeld(const std::filesystem::path& file);
  // Drops a store after a failure, so the next use opens it again.
  void forget();

  // Closes every kept store; the next use opens them again.
  void close();

 private:
  // Which file a connection was opened on: a path now naming another file,
  // or none, is not that store any more.
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    static std::optional<FileIdentity> of(const std::filesystem::path& file);
    bool operator==(const FileIdentity&) const = default;
  };
  template <class Kept, class Open>
  static void keep(Kept& kept, std::optional<FileIdentity>& identity, const std::filesystem::path& file, Open open);
  void closeUnlocked();

  std::mutex mutex_;
  std::optional<tracking::ProjectionStore> projection_;
  std::optional<FileIdentity> projection_file_;
  std::shared_ptr<tracking::CorrectionStore> corrections_;
  std::optional<FileIdentity> corrections_file_;
  std::unique_ptr<tracking::ReviewActivityCurationStore> curations_;
  std::optional<FileIdentity> curations_file_;
};

}  // namespace qv::autotracking
