// The fixed sentences the timeline shows for a failed change, and the name
// under which the failure is logged (never its text).
#pragma once

#include <exception>
#include <string>

namespace qv {

// The user-facing text of a state error's message.
std::string timelineMutationStateMessage(const std::string& stateErrorMessage);
// The user-facing text of any failure of a timeline operation.
std::string timelineSafeMessage(std::exception_ptr error);
// The failure's type name without namespaces, for the log line.
std::string timelineErrorTypeName(std::exception_ptr error);

}  // namespace qv
