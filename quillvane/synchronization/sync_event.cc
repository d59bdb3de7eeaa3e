#include "quillvane/synchronization/sync_event.h"

#include <utility>

namespace qv {

std::string_view memberName(SyncEventType type) {
  switch (type) {
    case SyncEventType::start: return "start";
    case SyncEventType::stop: return "stop";
    case SyncEventType::sync: return "sync";
    case SyncEventType::exception: return "exception";
  }
  return "unknown";
}

std::string_view memberName(SyncEventSource source) {
  switch (source) {
    case SyncEventSource::filesystem: return "filesystem";
    case SyncEventSource::network: return "network";
  }
  return "unknown";
}

std::string toString(SyncEventType type) { return "SyncEventType." + std::string(memberName(type)); }

std::string toString(SyncEventSource source) { return "SyncEventSource." + std::string(memberName(source)); }

SyncEvent SyncEvent::sync(SyncEventSource source, std::int64_t count, SyncEventFields fields) {
  return SyncEvent{SyncEventType::sync, source, count, fields.isPersonalScope, fields.isFullCycle,
                   std::move(fields.filesystemPath)};
}

SyncEvent SyncEvent::exception(SyncEventSource source, std::exception_ptr error,
                               std::optional<std::string> filesystemPath) {
  SyncEvent event{SyncEventType::exception, source};
  event.filesystemPath = std::move(filesystemPath);
  event.error = std::move(error);
  return event;
}

}  // namespace qv
