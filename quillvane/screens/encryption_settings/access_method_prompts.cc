#include "quillvane/screens/encryption_settings/access_method_prompts.h"

#include "quillvane/screens/encryption_settings/recovery_secret.h"

namespace qv::encryption_settings {

std::variant<AccessMethodDraft, std::string> checkAccessMethodDraft(access::PersonalAccessMethodType type,
                                                                    const std::string& label,
                                                                    const std::string& password,
                                                                    const std::string& confirmation) {
  AccessMethodDraft draft;
  draft.type = type;
  draft.label = label;
  if (type == access::PersonalAccessMethodType::accessCode) return draft;
  std::string trimmed = access::trimmedText(password);
  if (trimmed.empty()) return std::string("Access Password is required.");
  const PasswordStrength strength = evaluatePasswordStrength(trimmed);
  if (!strength.meetsMinimum) return "Password does not meet minimum requirements. " + strength.message;
  if (trimmed != access::trimmedText(confirmation)) return std::string("Access Password confirmation does not match.");
  draft.password = crypto::SecretText(std::move(trimmed));
  return draft;
}

}  // namespace qv::encryption_settings
