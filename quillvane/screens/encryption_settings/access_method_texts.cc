#include "quillvane/screens/encryption_settings/access_method_texts.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>

namespace qv::encryption_settings {

namespace {

using access::PersonalAccessMethod;
using crypto::AccessMethodTargetState;

// Known targets first in `known` order, the rest in map order.
template <typename Map>
std::vector<std::string> targetKeysInOrder(const Map& map, std::initializer_list<const char*> known) {
  std::vector<std::string> keys;
  for (const char* target : known) {
    if (map.contains(target)) keys.emplace_back(target);
  }
  for (const auto& [key, value] : map) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  return keys;
}

std::string localCreationDate(const crypto::RecordTime& time) {
  GDateTime* at = g_date_time_new_from_unix_local(time.instant.seconds());
  if (at == nullptr) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%d-%02d-%02d", g_date_time_get_year(at), g_date_time_get_month(at),
                g_date_time_get_day_of_month(at));
  g_date_time_unref(at);
  return text;
}

}  // namespace

std::string accessMethodTargetName(std::string_view target) {
  if (target == access::kHttpTarget) return "Account";
  if (target == access::kFilesystemTarget) return "Filesystem";
  return "This device";
}

std::string accessMethodTargetSentenceName(std::string_view target) {
  if (target == access::kHttpTarget) return "the account";
  if (target == access::kFilesystemTarget) return "the filesystem";
  return "this device";
}

std::string accessMethodTargetStateLabel(AccessMethodTargetState state) {
  switch (state) {
    case AccessMethodTargetState::localOnly:
      return "Available on this device";
    case AccessMethodTargetState::publicationPending:
      return "Saving pending";
    case AccessMethodTargetState::publishedReadBackVerified:
      return "Saved \u00B7 verification needed";
    case AccessMethodTargetState::unlockPortabilityVerified:
      return "Unlock verified";
    case AccessMethodTargetState::failed:
      return "Failed \u00B7 retry available";
    case AccessMethodTargetState::removed:
      return "Removed";
    case AccessMethodTargetState::legacyBlocked:
      return "Legacy \u00B7 read-only";
  }
  return "Removed";
}

std::string accessMethodTypeLabel(const PersonalAccessMethod& method) {
  return method.record.wrapType == "recovery_password" ? "Access Password" : "Access Code";
}

std::string accessMethodDescription(const PersonalAccessMethod& method) {
  std::string text = accessMethodTypeLabel(method);
  if (const std::optional<std::string> label = method.label()) text += " \u201C" + *label + "\u201D";
  if (method.record.createdAt) {
    const std::string date = localCreationDate(*method.record.createdAt);
    if (!date.empty()) text += ", created " + date;
  }
  return text;
}

std::vector<std::string> accessMethodTargets(const PersonalAccessMethod& method) {
  return targetKeysInOrder(method.targetRecords, {access::kLocalTarget, access::kHttpTarget, access::kFilesystemTarget});
}

std::vector<std::pair<std::string, std::string>> accessMethodTargetLines(const PersonalAccessMethod& method) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const std::string& target :
       targetKeysInOrder(method.targetStatuses, {access::kLocalTarget, access::kHttpTarget, access::kFilesystemTarget})) {
    lines.emplace_back(accessMethodTargetName(target),
                       accessMethodTargetStateLabel(method.targetStatuses.at(target).state));
  }
  return lines;
}

std::string revokeOutcomeText(const access::PersonalAccessMethodRevokeResult& result) {
  std::string text;
  for (const std::string& target :
       targetKeysInOrder(result.targetOutcomes, {access::kHttpTarget, access::kFilesystemTarget, access::kLocalTarget})) {
    if (!text.empty()) text += ", ";
    text += target + ": " + result.targetOutcomes.at(target);
  }
  return text;
}

}  // namespace qv::encryption_settings
