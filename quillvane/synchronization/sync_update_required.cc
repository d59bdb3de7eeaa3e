#include "quillvane/synchronization/sync_update_required.h"

#include <algorithm>

#include "quillvane_schema/sync/sync_data_structure.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv {
namespace {

std::string updateRequiredText(SyncEventSource source, std::int64_t remote, std::int64_t supported) {
  return "SyncUpdateRequiredException: " + std::string(memberName(source)) + " sync data uses schema v" +
         std::to_string(remote) + "; this app supports v" + std::to_string(supported);
}

template <class E>
bool errorIs(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<SyncUpdateRequiredException> updateRequiredIn(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const SyncUpdateRequiredException& required) {
    return required;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

SyncUpdateRequiredException::SyncUpdateRequiredException(SyncEventSource source, std::int64_t remoteSchemaVersion)
    : std::runtime_error(updateRequiredText(source, remoteSchemaVersion, schema::kSyncSchemaVersion)),
      source_(source),
      supportedSchemaVersion_(schema::kSyncSchemaVersion),
      remoteSchemaVersion_(remoteSchemaVersion) {}

std::optional<SyncUpdateRequiredException> syncUpdateRequiredFor(std::optional<std::int64_t> remoteSchemaVersion,
                                                                 SyncEventSource source) {
  if (!remoteSchemaVersion || *remoteSchemaVersion <= schema::kSyncSchemaVersion) return std::nullopt;
  return SyncUpdateRequiredException(source, *remoteSchemaVersion);
}

void SyncUpdateRequiredTracker::onEvent(const SyncEvent& event) {
  if (event.source == SyncEventSource::network) {
    onNetworkEvent(event);
  } else {
    onFilesystemEvent(event);
  }
}

void SyncUpdateRequiredTracker::onNetworkEvent(const SyncEvent& event) {
  switch (event.type) {
    case SyncEventType::start:
      networkStopped_ = false;
      clearFilesystemDiagnosis();
      return;
    case SyncEventType::stop:
      networkStopped_ = true;
      drop(SyncEventSource::network);
      return;
    case SyncEventType::exception:
      if (networkStopped_) return;
      if (auto required = updateRequiredIn(event.error)) record(SyncEventSource::network, *required);
      return;
    case SyncEventType::sync:
      if (networkStopped_ || !event.isFullCycle) return;
      drop(SyncEventSource::network);
      clearFilesystemDiagnosis();
      return;
  }
}

void SyncUpdateRequiredTracker::onFilesystemEvent(const SyncEvent& event) {
  if (!filesystemPath_ || filesystemPath_->empty() || event.filesystemPath != filesystemPath_) return;
  if (event.type == SyncEventType::sync) {
    clearFilesystemDiagnosis();
    return;
  }
  if (event.type != SyncEventType::exception) return;
  if (auto required = updateRequiredIn(event.error)) {
    record(SyncEventSource::filesystem, *required);
  } else if (errorIs<schema::SyncDataFormatException>(event.error) ||
             errorIs<schema::SyncCompatibilityException>(event.error)) {
    filesystemResetNeeded_ = true;
  }
}

bool SyncUpdateRequiredTracker::setFilesystemPath(std::string path) {
  if (filesystemPath_ == path) return false;
  filesystemPath_ = std::move(path);
  return clearFilesystemDiagnosis();
}

bool SyncUpdateRequiredTracker::clearFilesystemDiagnosis() {
  const bool wasNeeded = std::exchange(filesystemResetNeeded_, false);
  const bool dropped = drop(SyncEventSource::filesystem);
  return wasNeeded || dropped;
}

bool SyncUpdateRequiredTracker::isSetFor(SyncEventSource source) const {
  return std::any_of(updateRequiredBySource_.begin(), updateRequiredBySource_.end(),
                     [source](const auto& entry) { return entry.first == source; });
}

std::optional<std::string> SyncUpdateRequiredTracker::filesystemResetPath() const {
  if (!filesystemResetNeeded_ || isSetFor(SyncEventSource::filesystem)) return std::nullopt;
  return filesystemPath_;
}

std::optional<SyncUpdateRequiredException> SyncUpdateRequiredTracker::current() const {
  if (updateRequiredBySource_.empty()) return std::nullopt;
  return updateRequiredBySource_.front().second;
}

void SyncUpdateRequiredTracker::record(SyncEventSource source, const SyncUpdateRequiredException& required) {
  // A replacement keeps the first record's place in the order.
  for (auto& entry : updateRequiredBySource_) {
    if (entry.first == source) {
      entry.second = required;
      return;
    }
  }
  updateRequiredBySource_.emplace_back(source, required);
}

bool SyncUpdateRequiredTracker::drop(SyncEventSource source) {
  const auto before = updateRequiredBySource_.size();
  std::erase_if(updateRequiredBySource_, [source](const auto& entry) { return entry.first == source; });
  return updateRequiredBySource_.size() != before;
}

}  // namespace qv
