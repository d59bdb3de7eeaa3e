// The operation binding check the comparison service runs before it reads
// any history: a fresh inspection must list exactly one operation of the
// hold's id, candidate-staged or conflicting, with the hold's source and
// candidate key ids and exactly the hold's source data keys.
#pragma once

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison_service.h"

namespace qv::recovery {

// The operations of a fresh recovery inspection, as its document lists
// them; its own failures pass through the check unchanged.
using PersonalRecoveryInspectedOperations = std::function<Task<std::vector<nlohmann::ordered_json>>()>;

// Raises ("operation_binding_mismatch", ...) unless `operations` match `state`.
void requireOperationBinding(const recovery_hold::LocalRecoveryPendingState& state,
                             const std::vector<nlohmann::ordered_json>& operations);

PersonalRecoveryOperationBindingCheck operationBindingCheckOver(PersonalRecoveryInspectedOperations inspect);

}  // namespace qv::recovery
