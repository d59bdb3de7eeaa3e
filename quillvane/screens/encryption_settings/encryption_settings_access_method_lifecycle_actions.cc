#include "quillvane/screens/encryption_settings/encryption_settings_access_method_lifecycle_actions.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "quillvane/screens/encryption_settings/access_method_texts.h"
#include "quillvane/screens/encryption_settings/encryption_settings_access_method_add_actions.h"
#include "quillvane/screens/encryption_settings/recovery_secret.h"
#include "quillvane/services/access/personal_authority_reconstruction_sync_exception.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/records/key_manager_errors.h"

namespace qv::encryption_settings {

namespace {

using access::PersonalAccessMethod;

constexpr char kNotOnEveryTarget[] =
    "This method is not available on every affected target. The old method remains available.";
constexpr char kVerificationFailed[] = "Verification failed. Current access and other methods were not changed: ";
constexpr char kCheckAndRetry[] =
    "Check the code or password and retry. If the problem continues, check your connection.";

bool holdsAll(const std::vector<std::string>& targets, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& target) {
    return std::find(targets.begin(), targets.end(), target) != targets.end();
  });
}

// One target: an Access Password as typed and, when that differs, trimmed;
// the set-up wizard keeps the password as typed, this page trims it.
Task<bool> verifiedOn(access::PersonalAccessMethodManager& manager, const PersonalAccessMethod& method,
                      const std::string& target, const crypto::SecretText& typed,
                      const std::optional<crypto::SecretKey>& code) {
  const std::string& wrapId = method.record.wrapId;
  if (code) {
    Task<bool> checking = manager.verify(std::nullopt, *code, target, wrapId);
    const bool opened = co_await std::move(checking);
    co_return opened;
  }
  Task<bool> asTyped = manager.verify(typed, std::nullopt, target, wrapId);
  const bool opened = co_await std::move(asTyped);
  if (opened) co_return true;
  crypto::SecretText trimmed(access::trimmedText(typed.view()));
  if (trimmed.view() == typed.view()) co_return false;
  Task<bool> asTrimmed = manager.verify(std::move(trimmed), std::nullopt, target, wrapId);
  const bool trimmedOpened = co_await std::move(asTrimmed);
  co_return trimmedOpened;
}

// The old method's targets a replacement must verify on: every one but this
// device, or this device alone.
std::vector<std::string> replacementTargets(const PersonalAccessMethod& oldMethod) {
  std::vector<std::string> targets;
  for (const std::string& target : accessMethodTargets(oldMethod)) {
    if (target != access::kLocalTarget) targets.push_back(target);
  }
  if (targets.empty()) targets.emplace_back(access::kLocalTarget);
  return targets;
}

}  // namespace

AccessMethodConfirmation replacementConfirmation(const PersonalAccessMethod& method) {
  return {"Replace access method?",
          accessMethodDescription(method) +
              "\n\nQuillvane will create and save a new method, verify its exact unlock, and only then revoke this "
              "selected old method. If any earlier step fails, the old method remains available.",
          "Create replacement"};
}

AccessMethodConfirmation revocationConfirmation(const PersonalAccessMethod& method) {
  return {"Revoke access method?",
          accessMethodDescription(method) +
              "\n\nThis removes only this cryptographic method. It does not end account sessions or erase copied "
              "key material.",
          "Revoke this method"};
}

Task<bool> promptAndVerifyAccessMethod(std::shared_ptr<EncryptionSettingsState> state,
                                       std::shared_ptr<AccessMethodPrompts> prompts, PersonalAccessMethod method,
                                       std::optional<std::vector<std::string>> requiredTargets) {
  const std::vector<std::string> targets = accessMethodTargets(method);
  const std::vector<std::string> toCheck = requiredTargets ? *requiredTargets : targets;
  if (toCheck.empty() || !holdsAll(targets, toCheck)) {
    state->showMessage(kNotOnEveryTarget);
    co_return false;
  }
  Task<std::optional<AccessVerificationInput>> asking =
      prompts->askVerification(state->context(), AccessVerificationPrompt{method, requiredTargets});
  std::optional<AccessVerificationInput> input = co_await std::move(asking);
  if (!input || !state->isMounted()) co_return false;
  if (access::trimmedText(input->credentialText.view()).empty()) co_return false;

  std::optional<crypto::SecretKey> code;
  if (method.record.wrapType != "recovery_password") {
    code = decodeAccessCode(input->credentialText.view());
    if (!code) {
      state->showMessage("Access Code format is invalid.");
      co_return false;
    }
  }
  const std::vector<std::string> verifyOn =
      requiredTargets ? *requiredTargets : std::vector<std::string>{input->targetKey};

  state->setLoading(true);
  std::string detail = kCheckAndRetry;
  bool verified = holdsAll(targets, verifyOn);
  try {
    for (const std::string& target : verifyOn) {
      if (!verified) break;
      Task<bool> checking = verifiedOn(*state->services().accessMethods, method, target, input->credentialText, code);
      verified = co_await std::move(checking);
    }
  } catch (const PersonalAuthorityReconstructionSyncException& error) {
    verified = false;
    detail = error.status().message.empty() ? error.what() : error.status().message;
  } catch (const std::exception&) {
    verified = false;
  }
  if (verified) {
    co_await state->loadStatus();
    if (state->isMounted()) state->showMessage("This exact access method is unlock verified.");
    co_return true;
  }
  if (!state->isMounted()) co_return false;
  state->showError(kVerificationFailed + detail);
  // Targets verified before the failing one keep their new state.
  co_await state->loadStatus();
  co_return false;
}

Task<void> verifyAccessMethod(std::shared_ptr<EncryptionSettingsState> state,
                              std::shared_ptr<AccessMethodPrompts> prompts, PersonalAccessMethod method) {
  co_await promptAndVerifyAccessMethod(std::move(state), std::move(prompts), std::move(method));
}

Task<void> replaceAccessMethod(std::shared_ptr<EncryptionSettingsState> state,
                               std::shared_ptr<AccessMethodPrompts> prompts, PersonalAccessMethod oldMethod) {
  Task<bool> asking = prompts->confirm(state->context(), replacementConfirmation(oldMethod));
  const bool confirmed = co_await std::move(asking);
  if (!confirmed || !state->isMounted()) co_return;

  std::optional<access::PersonalAccessMethodAddResult> created = co_await createAccessMethod(state, prompts);
  if (!created) co_return;
  co_await state->loadStatus();
  if (!state->isMounted()) co_return;
  std::optional<PersonalAccessMethod> newMethod = state->inventory().find(created->record.wrapId);
  if (!newMethod) {
    // The old method stays; say so rather than stop without a word.
    if (const std::shared_ptr<AppLogger>& log = state->services().log) {
      log->warning("[Access methods] created method missing from refreshed inventory");
    }
    state->showMessage(kNewAccessMethodUnconfirmed);
    co_return;
  }
  const std::optional<PersonalAccessMethod> current = state->inventory().find(oldMethod.record.wrapId);
  const std::vector<std::string> required = replacementTargets(current ? *current : oldMethod);

  Task<bool> verifying = promptAndVerifyAccessMethod(state, prompts, *newMethod, required);
  const bool verified = co_await std::move(verifying);
  if (!verified) co_return;

  std::string failure;
  try {
    Task<void> completing =
        state->services().accessMethods->completeReplacement(newMethod->record.wrapId, oldMethod.record.wrapId);
    co_await std::move(completing);
  } catch (const std::exception& error) {
    failure = error.what();
    if (failure.empty()) failure = "Unknown error";
  }
  if (failure.empty()) {
    co_await state->loadStatus();
    if (state->isMounted()) state->showMessage("Access method replacement complete.");
    co_return;
  }
  if (!state->isMounted()) co_return;
  state->showError("The new method remains available, but the old method was not fully revoked: " + failure);
  co_await state->loadStatus();
}

Task<void> revokeAccessMethod(std::shared_ptr<EncryptionSettingsState> state,
                              std::shared_ptr<AccessMethodPrompts> prompts, PersonalAccessMethod method) {
  Task<bool> asking = prompts->confirm(state->context(), revocationConfirmation(method));
  const bool confirmed = co_await std::move(asking);
  if (!confirmed || !state->isMounted()) co_return;

  state->setLoading(true);
  std::optional<access::PersonalAccessMethodRevokeResult> result;
  std::string failure;
  try {
    Task<access::PersonalAccessMethodRevokeResult> revoking =
        state->services().accessMethods->revoke(method.record.wrapId);
    result = co_await std::move(revoking);
  } catch (const crypto::LastPersonalAccessMethodException&) {
    failure =
        "You can\u2019t remove your only access method. Add and verify another Access Code or Access Password first.";
  } catch (const std::exception& error) {
    failure = std::string("Access method was not revoked: ") + error.what();
  }
  if (result) {
    co_await state->loadStatus();
    if (!state->isMounted()) co_return;
    const std::string outcome = revokeOutcomeText(*result);
    if (result->fullyRevoked) {
      state->showMessage("Access method revoked. " + outcome);
    } else {
      state->showError("Access method removal was partial. " + outcome +
                       ". Failed targets remain visible and retryable.");
    }
    co_return;
  }
  if (!state->isMounted()) co_return;
  state->showError(failure);
  co_await state->loadStatus();
}

}  // namespace qv::encryption_settings
