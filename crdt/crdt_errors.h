// The errors of the clock and of changeset validation. Their texts are the
// product's own and appear verbatim in logs and on screens.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "base/time/instant.h"
#include "crdt/changeset_row.h"

namespace qv::crdt {

// A clock value would run more than Hlc::kMaxDrift ahead of the wall clock.
class ClockDriftException : public std::runtime_error {
 public:
  explicit ClockDriftException(Duration drift);
  Duration drift() const { return drift_; }

 private:
  Duration drift_;
};

// A local event would need a counter above Hlc::kMaxCounter.
class OverflowException : public std::runtime_error {
 public:
  explicit OverflowException(std::uint32_t counter);
  std::uint32_t counter() const { return counter_; }

 private:
  std::uint32_t counter_;
};

// A remote value newer than ours claims our own node id.
class DuplicateNodeException : public std::runtime_error {
 public:
  explicit DuplicateNodeException(std::string nodeId);
  const std::string& nodeId() const { return nodeId_; }

 private:
  std::string nodeId_;
};

// A changeset row failed validation; carries the failure and where it was.
// `cause` must hold an exception (its what() leads the text).
class MergeError : public std::runtime_error {
 public:
  MergeError(std::exception_ptr cause, std::string table, ChangesetRow row);

  const std::exception_ptr& cause() const { return cause_; }
  const std::string& table() const { return table_; }
  const ChangesetRow& row() const { return row_; }

 private:
  std::exception_ptr cause_;
  std::string table_;
  ChangesetRow row_;
};

}  // namespace qv::crdt
