// How the "Access methods" section and its operations name things: targets
// in lists and in sentences, a target's state, a method's type and the one-line
// description its dialogs open with. Pure; the screens build their texts here.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillvane/services/access/personal_access_method_manager.h"

namespace qv::encryption_settings {

// "Account", "Filesystem", else "This device".
std::string accessMethodTargetName(std::string_view target);
// "the account", "the filesystem", else "this device".
std::string accessMethodTargetSentenceName(std::string_view target);
// "Available on this device", "Saved · verification needed", ...
std::string accessMethodTargetStateLabel(crypto::AccessMethodTargetState state);

// "Access Password" for a "recovery_password" wrap, else "Access Code".
std::string accessMethodTypeLabel(const access::PersonalAccessMethod& method);

// The type, the label in typographic quotes and ", created <local date>",
// the last two only where the method has them.
std::string accessMethodDescription(const access::PersonalAccessMethod& method);

// The targets holding a wrap of the method: this device, the account, the
// folder, then any other, in that order.
std::vector<std::string> accessMethodTargets(const access::PersonalAccessMethod& method);

// Each target with a status, in the order above, as (display name, state label).
std::vector<std::pair<std::string, std::string>> accessMethodTargetLines(const access::PersonalAccessMethod& method);

// "http: removed, filesystem: failed, local: retained_for_retry": account,
// folder, this device, then any other, with the raw keys and outcomes.
std::string revokeOutcomeText(const access::PersonalAccessMethodRevokeResult& result);

}  // namespace qv::encryption_settings
