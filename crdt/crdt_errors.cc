#include "crdt/crdt_errors.h"

#include <cstdio>

#include "crdt/hlc.h"

namespace qv::crdt {
namespace {

// H:MM:SS.ffffff, the way the maximum drift is written in the drift text.
std::string formatDuration(Duration duration) {
  const std::int64_t micros = duration.count();
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%06lld",
                static_cast<long long>(micros / 3600000000LL),
                static_cast<long long>(micros / 60000000LL % 60),
                static_cast<long long>(micros / 1000000LL % 60),
                static_cast<long long>(micros % 1000000LL));
  return text;
}

std::string causeText(const std::exception_ptr& cause) {
  try {
    if (cause) std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "Unknown error";
}

}  // namespace

ClockDriftException::ClockDriftException(Duration drift)
    : std::runtime_error("Clock drift of " + std::to_string(drift.count() / 1000) +
                         " ms exceeds maximum (" + formatDuration(Hlc::kMaxDrift) + ")"),
      drift_(drift) {}

OverflowException::OverflowException(std::uint32_t counter)
    : std::runtime_error("Timestamp counter overflow: " + std::to_string(counter)),
      counter_(counter) {}

DuplicateNodeException::DuplicateNodeException(std::string nodeId)
    : std::runtime_error("Duplicate node: " + nodeId), nodeId_(std::move(nodeId)) {}

MergeError::MergeError(std::exception_ptr cause, std::string table, ChangesetRow row)
    : std::runtime_error(causeText(cause) + "\n" + table + ": " + displayRow(row)),
      cause_(std::move(cause)),
      table_(std::move(table)),
      row_(std::move(row)) {}

}  // namespace qv::crdt
