#include "quillvane/screens/encryption_settings/encryption_settings_access_method_add_actions.h"

#include <exception>
#include <typeinfo>
#include <utility>

#include "base/text/type_name.h"
#include "quillvane/screens/encryption_settings/encryption_settings_access_method_lifecycle_actions.h"
#include "quillvane/utils/app_logger.h"

namespace qv::encryption_settings {

namespace {

void logAccessMethods(const EncryptionSettingsState& state, LogLevel level, const std::string& line) {
  if (const std::shared_ptr<AppLogger>& log = state.services().log) {
    level == LogLevel::warning ? log->warning(line) : log->info(line);
  }
}

const char* typeName(access::PersonalAccessMethodType type) {
  return type == access::PersonalAccessMethodType::accessCode ? "accessCode" : "accessPassword";
}

std::string joinedKeys(const std::map<std::string, std::string>& failed, const char* separator, bool values) {
  std::string text;
  for (const auto& [target, message] : failed) {
    if (!text.empty()) text += separator;
    text += values ? message : target;
  }
  return text;
}

}  // namespace

Task<std::optional<access::PersonalAccessMethodAddResult>> createAccessMethod(
    std::shared_ptr<EncryptionSettingsState> state, std::shared_ptr<AccessMethodPrompts> prompts) {
  std::optional<AccessMethodDraft> draft = co_await prompts->askNewMethod(state->context());
  if (!draft || !state->isMounted()) co_return std::nullopt;
  std::string failure;
  try {
    state->setLoading(true);
    Task<access::PersonalAccessMethodAddResult> adding =
        state->services().accessMethods->add(draft->label, std::move(draft->password), draft->type);
    access::PersonalAccessMethodAddResult result = co_await std::move(adding);
    logAccessMethods(*state, LogLevel::info,
                     std::string("[Access methods] creation stored type=") + typeName(draft->type) +
                         " failed_targets=" + joinedKeys(result.publicationErrors, ",", false));
    if (!state->isMounted()) co_return std::nullopt;
    state->setLoading(false);
    if (result.recoveryCode) {
      Task<void> showing = prompts->showNewCode(state->context(), *result.recoveryCode);
      co_await std::move(showing);
    }
    if (!result.publicationErrors.empty() && state->isMounted()) {
      state->showError("The method remains available on this device, but " +
                       joinedKeys(result.publicationErrors, " ", true));
    }
    co_return result;
  } catch (const std::exception& error) {
    logAccessMethods(*state, LogLevel::warning,
                     "[Access methods] creation failed type=" + shortTypeName(typeid(error)));
    failure = error.what();
  }
  if (state->isMounted()) {
    state->setLoading(false);
    state->showError("Could not add access method: " + failure);
  }
  co_return std::nullopt;
}

Task<void> addAccessMethod(std::shared_ptr<EncryptionSettingsState> state,
                           std::shared_ptr<AccessMethodPrompts> prompts) {
  std::optional<access::PersonalAccessMethodAddResult> created = co_await createAccessMethod(state, prompts);
  if (!created) co_return;
  co_await state->loadStatus();
  if (!state->isMounted()) co_return;
  std::optional<access::PersonalAccessMethod> method = state->inventory().find(created->record.wrapId);
  if (!method) {
    logAccessMethods(*state, LogLevel::warning, "[Access methods] created method missing from refreshed inventory");
    state->showMessage(kNewAccessMethodUnconfirmed);
    co_return;
  }
  co_await promptAndVerifyAccessMethod(state, prompts, std::move(*method));
}

}  // namespace qv::encryption_settings
