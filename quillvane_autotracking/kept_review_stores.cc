#include "quillvane_autotracking/kept_review_stores.h"

#include <sys/stat.h>

namespace qv::autotracking {
namespace {

template <class Store>
void closeQuietly(Store& store) {
  try {
    store.close();
  } catch (...) {
  }
}

bool isOpen(const std::optional<tracking::ProjectionStore>& store) { return store.has_value(); }
template <class Pointer>
bool isOpen(const Pointer& store) {
  return store != nullptr;
}

void closeKept(std::optional<tracking::ProjectionStore>& store) {
  if (store) closeQuietly(*store);
  store.reset();
}
template <class Pointer>
void closeKept(Pointer& store) {
  if (store) closeQuietly(*store);
  store.reset();
}

}  // namespace

std::optional<KeptReviewStores::FileIdentity> KeptReviewStores::FileIdentity::of(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

template <class Kept, class Open>
void KeptReviewStores::keep(Kept& kept, std::optional<FileIdentity>& identity, const std::filesystem::path& file,
                            Open open) {
  if (isOpen(kept) && identity && FileIdentity::of(file) == identity) return;
  closeKept(kept);
  identity.reset();
  open();
  identity = FileIdentity::of(file);
}

tracking::ProjectionStore& KeptReviewStores::projection(const std::filesystem::path& file) {
  keep(projection_, projection_file_, file, [&] { projection_.emplace(tracking::ProjectionStore::file(file)); });
  return *projection_;
}

tracking::CorrectionStore& KeptReviewStores::corrections(const std::filesystem::path& file) {
  keep(corrections_, corrections_file_, file, [&] { corrections_ = tracking::CorrectionStore::file(file); });
  return *corrections_;
}

tracking::ReviewActivityCurationStore& KeptReviewStores::curations(const std::filesystem::path& file) {
  keep(curations_, curations_file_, file, [&] { curations_ = tracking::ReviewActivityCurationStore::file(file); });
  return *curations_;
}

bool KeptReviewStores::correctionsHeld(const std::filesystem::path& file) {
  try {
    return tracking::borrowCorrectionReviewDatabase(file).has_value();
  } catch (...) {
    return true;  // the store opened afresh says why
  }
}

void KeptReviewStores::forget() { closeUnlocked(); }

void KeptReviewStores::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closeUnlocked();
}

void KeptReviewStores::closeUnlocked() {
  closeKept(projection_);
  closeKept(curations_);
  closeKept(corrections_);
  projection_file_.reset();
  curations_file_.reset();
  corrections_file_.reset();
}

}  // namespace qv::autotracking
