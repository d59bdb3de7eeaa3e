#include "quillvane/screens/tracker/timeline/timeline_mutation_error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "quillvane/services/epochs/epoch_store_events.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/services/autotracking/capture/errors.h"
#include "quillvane_autotracking/review_edits.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/database/database.h"
#include "tracking_contracts/errors.h"

namespace qv {

namespace {

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

std::string argumentText(const std::string& message) {
  return message.empty() ? "That timeline change is invalid." : message;
}

}  // namespace

std::string timelineMutationStateMessage(const std::string& message) {
  if (message == "Capture review is unavailable. Your entry has not been saved.") return message;
  if (contains(message, "overlap")) return "That time overlaps another entry. Adjust the time range.";
  for (const char* word : {"changed", "stale", "current", "already", "not found", "no longer exists"}) {
    if (contains(message, word)) return "The affected timeline entry changed. Review the updated entry before trying again.";
  }
  return "The entry could not be saved. Try again.";
}

std::string timelineSafeMessage(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const EncryptedWriteBlockedException& blocked) {
    return blocked.event().message;
  } catch (const EpochStaleWriteException&) {
    return "The Epoch note changed before this save. Refresh and try again.";
  } catch (const autotracking::QuillvaneAutotrackingActivityCurationUnavailable& unavailable) {
    return unavailable.what();
  } catch (const tracking::ArgumentError& invalid) {
    return argumentText(invalid.message());
  } catch (const crypto::ArgumentError& invalid) {
    return argumentText(invalid.message());
  } catch (const std::invalid_argument& invalid) {
    return argumentText(invalid.what());
  } catch (const tracking::StateError& state) {
    return timelineMutationStateMessage(state.what());
  } catch (const crypto::StateError& state) {
    return timelineMutationStateMessage(state.what());
  } catch (const autotracking::AutotrackingStateError& state) {
    return timelineMutationStateMessage(state.what());
  } catch (const schema::StateError& state) {
    return timelineMutationStateMessage(state.what());
  } catch (...) {
    return "The timeline could not save that change. Try again.";
  }
}

std::string timelineErrorTypeName(std::exception_ptr error) {
  const std::type_info* type = nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    type = &typeid(failure);
  } catch (...) {
    return "unknown";
  }
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                    std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type->name();
  const std::size_t last = name.rfind("::");
  return last == std::string::npos ? name : name.substr(last + 2);
}

}  // namespace qv
