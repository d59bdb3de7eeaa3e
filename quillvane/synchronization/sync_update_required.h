// Sync paused for an update: the error a transport raises when it meets sync
// data of a newer schema than this build's, and the tracker that keeps, per
// transport, whether sync waits for an update and whether the configured
// folder's contents need a reset. The tracker hears every event of the
// governor's pipe, in order; folder events count only for the folder it was
// last handed, and network records are not taken while HTTP sync is stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quillvane/synchronization/sync_event.h"

namespace qv {

class SyncUpdateRequiredException : public std::runtime_error {
 public:
  SyncUpdateRequiredException(SyncEventSource source, std::int64_t remoteSchemaVersion);

  SyncEventSource source() const { return source_; }
  std::int64_t supportedSchemaVersion() const { return supportedSchemaVersion_; }
  std::int64_t remoteSchemaVersion() const { return remoteSchemaVersion_; }

 private:
  SyncEventSource source_;
  std::int64_t supportedSchemaVersion_;
  std::int64_t remoteSchemaVersion_;
};

// The exception for data of `remoteSchemaVersion` met by `source`, when that
// version is newer than this build's; none otherwise (also for no version).
std::optional<SyncUpdateRequiredException> syncUpdateRequiredFor(std::optional<std::int64_t> remoteSchemaVersion,
                                                                 SyncEventSource source);

class SyncUpdateRequiredTracker {
 public:
  void onEvent(const SyncEvent& event);

  // The folder the governor configured ("" for none). A new path drops the
  // folder's diagnosis; true when that dropped anything.
  bool setFilesystemPath(std::string path);
  // Drops the folder's reset flag and its update record; true when either was set.
  bool clearFilesystemDiagnosis();

  bool isSetFor(SyncEventSource source) const;
  // The folder to offer a reset for: set when its contents were unreadable
  // and no update is required by it (that explanation comes first).
  std::optional<std::string> filesystemResetPath() const;
  // The update requirement recorded first, if any.
  std::optional<SyncUpdateRequiredException> current() const;

 private:
  void onNetworkEvent(const SyncEvent& event);
  void onFilesystemEvent(const SyncEvent& event);
  void record(SyncEventSource source, const SyncUpdateRequiredException& required);
  bool drop(SyncEventSource source);

  // In insertion order, one entry per source at most.
  std::vector<std::pair<SyncEventSource, SyncUpdateRequiredException>> updateRequiredBySource_;
  std::optional<std::string> filesystemPath_;
  bool filesystemResetNeeded_ = false;
  bool networkStopped_ = false;
};

}  // namespace qv
