// What a write to the Epoch store takes beside the Epoch: the caller's
// context check and the options of saves and updates, and the error of a
// compare-and-set that lost.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>

#include "base/time/instant.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {

// Whether the caller's editor or operation is still the one that started a
// write; absent means always current.
using ContextCurrentCheck = std::function<bool()>;

// A compare-and-set found the Epoch changed, or the caller's context is no
// longer current. Carries no text: each screen words it.
class EpochStaleWriteException : public std::runtime_error {
 public:
  EpochStaleWriteException() : std::runtime_error("EpochStaleWriteException") {}
};

struct SaveNewEpochOptions {
  // Where the running Epochs stop; must be the new Epoch's start when it runs.
  std::optional<Instant> end = std::nullopt;
  ContextCurrentCheck isContextCurrent = {};
  bool materializeBilling = true;
};

struct SaveCompletedEpochOptions {
  ContextCurrentCheck isContextCurrent = {};
  bool materializeBilling = true;
};

struct UpdateEpochOptions {
  // Absent: written without comparing.
  std::optional<schema::EpochEntity> expected = std::nullopt;
  ContextCurrentCheck isContextCurrent = {};
};

}  // namespace qv
