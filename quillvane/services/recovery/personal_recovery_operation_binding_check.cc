#include "quillvane/services/recovery/personal_recovery_operation_binding_check.h"

#include <set>
#include <string>
#include <utility>

#include "quillvane/services/recovery/personal_recovery_history_snapshot.h"

namespace qv::recovery {

void requireOperationBinding(const recovery_hold::LocalRecoveryPendingState& state,
                             const std::vector<nlohmann::ordered_json>& operations) {
  std::vector<const nlohmann::ordered_json*> same;
  for (const nlohmann::ordered_json& operation : operations) {
    if (operation.is_object() && operation.value("operation_id", nlohmann::ordered_json()) == state.operationId) {
      same.push_back(&operation);
    }
  }
  const auto text = [](const nlohmann::ordered_json& operation, const char* key) {
    const auto found = operation.find(key);
    return found != operation.end() && found->is_string() ? found->get<std::string>() : std::string("\x01");
  };
  bool bound = same.size() == 1;
  if (bound) {
    const nlohmann::ordered_json& operation = *same.front();
    const std::string phase = text(operation, "state");
    std::set<std::string> expected(state.sourcePersonalDekIds.begin(), state.sourcePersonalDekIds.end());
    expected.insert(state.sourceRecordDekIds.begin(), state.sourceRecordDekIds.end());
    std::set<std::string> listed;
    const auto dekIds = operation.find("source_personal_dek_ids");
    bool listOk = dekIds != operation.end() && dekIds->is_array();
    if (listOk) {
      for (const auto& id : *dekIds) {
        if (!id.is_string()) listOk = false;
        else listed.insert(id.get<std::string>());
      }
    }
    bound = (phase == "candidate_staged" || phase == "conflicting") &&
            text(operation, "source_umk_key_id") == state.sourceUmkKeyId &&
            text(operation, "candidate_umk_key_id") == state.candidateUmkKeyId &&
            text(operation, "candidate_personal_dek_id") == state.candidatePersonalDekId.value_or("\x02") && listOk &&
            listed == expected;
  }
  if (!bound) throw PersonalRecoveryHistorySnapshotException::operationBindingMismatch();
}

PersonalRecoveryOperationBindingCheck operationBindingCheckOver(PersonalRecoveryInspectedOperations inspect) {
  return [inspect = std::move(inspect)](recovery_hold::LocalRecoveryPendingState state) -> Task<void> {
    const std::vector<nlohmann::ordered_json> operations = co_await inspect();
    requireOperationBinding(state, operations);
  };
}

}  // namespace qv::recovery
