// The values the Epoch store publishes beside its Epoch lists: timer events
// for the screens, blocked encrypted writes, and the errors screens tell
// apart by type.
#pragma once

#include <optional>
#include <string>

#include "quillvane_crypto/errors.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {

enum class TimerEventsEnum { impulse, stop, delete_ };

// "TimerEventsEnum.impulse", "TimerEventsEnum.stop", "TimerEventsEnum.delete".
std::string toString(TimerEventsEnum kind);

struct TimerEvents {
  TimerEventsEnum kind = TimerEventsEnum::impulse;
  std::optional<schema::EpochEntity> epoch = {};

  friend bool operator==(const TimerEvents&, const TimerEvents&) = default;
};

struct EncryptedWriteBlockEvent {
  std::string message;
  std::optional<std::string> workspaceId = {};
  std::optional<std::string> dekId = {};

  friend bool operator==(const EncryptedWriteBlockEvent&, const EncryptedWriteBlockEvent&) = default;
};

// Raised after its event was published, when an encrypted write cannot get
// a data key.
class EncryptedWriteBlockedException : public std::runtime_error {
 public:
  explicit EncryptedWriteBlockedException(EncryptedWriteBlockEvent event)
      : std::runtime_error(event.message), event_(std::move(event)) {}
  const EncryptedWriteBlockEvent& event() const { return event_; }

 private:
  EncryptedWriteBlockEvent event_;
};

// Epochs may not be shown now: an autotracking operation awaits its
// publication, or the witness table holds an unresolved native operation.
class EpochPresentationPending : public crypto::StateError {
 public:
  EpochPresentationPending() : crypto::StateError("Epoch presentation is awaiting local recovery.") {}
};

}  // namespace qv
