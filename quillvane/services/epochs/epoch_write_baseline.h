// EpochWriteBaseline: the Epoch as a screen or the review read it, kept so a
// later write can prove the stored Epoch is still that one. A plain value: it
// holds its own copy and never reads the database.
#pragma once

#include <cstddef>

#include "quillvane_schema/tables/epoch_entity.h"

namespace qv::epochs {

class EpochWriteBaseline {
 public:
  explicit EpochWriteBaseline(const schema::EpochEntity& epoch) : epoch_(epoch) {}

  // A new copy of the kept Epoch.
  schema::EpochEntity toEpoch() const { return epoch_; }
  // All sixteen stored fields equal.
  bool matches(const schema::EpochEntity& epoch) const;

  bool operator==(const EpochWriteBaseline& other) const { return matches(other.epoch_); }
  std::size_t hash() const;

 private:
  schema::EpochEntity epoch_;
};

}  // namespace qv::epochs

template <>
struct std::hash<qv::epochs::EpochWriteBaseline> {
  std::size_t operator()(const qv::epochs::EpochWriteBaseline& baseline) const { return baseline.hash(); }
};
