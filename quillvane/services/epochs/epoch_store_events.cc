#include "quillvane/services/epochs/epoch_store_events.h"

namespace qv {

std::string toString(TimerEventsEnum kind) {
  switch (kind) {
    case TimerEventsEnum::impulse:
      return "TimerEventsEnum.impulse";
    case TimerEventsEnum::stop:
      return "TimerEventsEnum.stop";
    case TimerEventsEnum::delete_:
      return "TimerEventsEnum.delete";
  }
  return "TimerEventsEnum.impulse";
}

}  // namespace qv
