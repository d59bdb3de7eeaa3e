#include "quillvane/services/access/personal_access_method_manager.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/ids/uuid.h"
#include "quillvane/services/keys/recovery_wrap_store.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/key_manager_errors.h"

namespace qv::access {

namespace {

using crypto::AccessMethodTargetState;
using crypto::AccessMethodTargetStatus;
using crypto::KeyWrapRecord;
using crypto::LegacyRecoveryWrapRecord;
using OrderedJson = nlohmann::ordered_json;

constexpr std::array<const char*, 2> kRemoteTargets = {kHttpTarget, kFilesystemTarget};

// Member order does not matter for deep equality: compare unordered trees.
nlohmann::json unordered(const OrderedJson& value) { return nlohmann::json::parse(value.dump()); }

OrderedJson parsedEnvelope(const std::string& ciphertext) {
  const std::size_t first = ciphertext.find_first_not_of(" \t\r\n");
  OrderedJson envelope;
  try {
    if (first != std::string::npos && ciphertext[first] == '{') {
      envelope = OrderedJson::parse(ciphertext);
    } else {
      envelope = OrderedJson::parse(crypto::asText(crypto::decodeB64(ciphertext)));
    }
  } catch (const nlohmann::json::exception&) {
    throw crypto::FormatError("Invalid wrap envelope");
  } catch (const crypto::FormatError&) {
    throw crypto::FormatError("Invalid wrap envelope");
  }
  if (!envelope.is_object()) throw crypto::FormatError("Invalid wrap envelope");
  return envelope;
}

nlohmann::json comparableMetadata(const KeyWrapRecord& record, const OrderedJson& envelope) {
  OrderedJson metadata = record.metadata.is_object() ? record.metadata : OrderedJson::object();
  const auto kek = metadata.find("kek");
  if (kek != metadata.end()) {
    const auto bound = envelope.find("kek");
    if (bound == envelope.end() || unordered(*kek) != unordered(*bound)) {
      throw crypto::FormatError("Conflicting KEK metadata");
    }
    metadata.erase("kek");
  }
  return unordered(metadata);
}

Instant creationInstant(const KeyWrapRecord& record) {
  return record.createdAt ? record.createdAt->instant : Instant::fromMicros(0);
}

LegacyRecoveryWrapRecord legacyOf(const KeyWrapRecord& record, std::string reason, bool withCreation) {
  LegacyRecoveryWrapRecord legacy;
  legacy.reason = std::move(reason);
  legacy.record = {{"wrap_type", record.wrapType}, {"key_id", record.keyId}};
  if (withCreation && record.createdAt) legacy.record["created_at"] = record.createdAt->toIso8601();
  return legacy;
}

// Wrap id -> (target -> record), in the order wrap ids were first seen.
struct Grouping {
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, KeyWrapRecord>> groups;
};

void mergeTarget(const std::string& target, const std::vector<KeyWrapRecord>& records, Grouping& grouping,
                 std::vector<LegacyRecoveryWrapRecord>& legacy) {
  for (const KeyWrapRecord& record : records) {
    if (record.scope != "umk" || record.wrapType == "device") continue;
    const bool uuid = passesWrapIdTest(record.wrapId);
    const bool proven = uuid && keys::EpochKeyManager::isRecoveryWrapIdentityProven(record);
    const bool supported = keys::isRecoveryWrapType(record.wrapType);
    if (uuid && proven && supported) {
      if (!grouping.groups.contains(record.wrapId)) grouping.order.push_back(record.wrapId);
      grouping.groups[record.wrapId][target] = record;
      continue;
    }
    const char* suffix = !uuid     ? "_cryptographic_wrap_id_unclassified"
                         : !proven ? "_cryptographic_wrap_id_unproven"
                                   : "_unsupported_access_method_type";
    legacy.push_back(legacyOf(record, target + suffix, true));
  }
}

const KeyWrapRecord& representativeOf(const std::map<std::string, KeyWrapRecord>& group) {
  for (const char* target : {kLocalTarget, kHttpTarget, kFilesystemTarget}) {
    const auto found = group.find(target);
    if (found != group.end()) return found->second;
  }
  throw std::logic_error("empty access method group");
}

std::optional<PersonalAccessMethod> methodOf(const std::map<std::string, KeyWrapRecord>& group,
                                             const std::optional<std::string>& currentKeyId, const Clock& clock,
                                             std::vector<LegacyRecoveryWrapRecord>& legacy) {
  const KeyWrapRecord& representative = representativeOf(group);
  for (const auto& [target, record] : group) {
    if (!sameCryptographicMaterial(representative, record)) {
      legacy.push_back(legacyOf(representative, "cross_target_wrap_id_conflict", false));
      return std::nullopt;
    }
  }
  PersonalAccessMethod method;
  method.record = representative;
  method.targetRecords = group;
  // Of the stored statuses only a settled "local" one is kept; the remote
  // ones are derived below from what the targets hold now.
  const auto storedLocal = representative.targetStatuses.find(kLocalTarget);
  if (storedLocal != representative.targetStatuses.end() && group.contains(kLocalTarget) &&
      storedLocal->second.state != AccessMethodTargetState::localOnly) {
    method.targetStatuses[kLocalTarget] = storedLocal->second;
  }
  const auto local = group.find(kLocalTarget);
  const auto statusTime = [&clock](const KeyWrapRecord& record) {
    return crypto::RecordTime::utcAt(record.createdAt ? record.createdAt->instant : clock.now());
  };
  if (local != group.end() && !method.targetStatuses.contains(kLocalTarget)) {
    method.targetStatuses[kLocalTarget] = {AccessMethodTargetState::localOnly, statusTime(representative), std::nullopt};
  }
  for (const char* target : kRemoteTargets) {
    const auto held = group.find(target);
    if (held == group.end()) continue;
    std::optional<AccessMethodTargetStatus> kept;
    if (local != group.end()) {
      const auto stored = local->second.targetStatuses.find(target);
      if (stored != local->second.targetStatuses.end() &&
          (stored->second.state == AccessMethodTargetState::unlockPortabilityVerified ||
           stored->second.state == AccessMethodTargetState::failed)) {
        kept = stored->second;
      }
    }
    method.targetStatuses[target] =
        kept ? *kept
             : AccessMethodTargetStatus{AccessMethodTargetState::publishedReadBackVerified, statusTime(held->second),
                                        std::nullopt};
  }
  method.isCurrent = currentKeyId && representative.keyId == *currentKeyId;
  return method;
}

}  // namespace

std::string trimmedText(std::string_view text) {
  const char* spaces = " \t\r\n\f\v";
  const std::size_t begin = text.find_first_not_of(spaces);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(spaces);
  return std::string(text.substr(begin, end - begin + 1));
}

std::string_view wrapTypeOf(PersonalAccessMethodType type) {
  return type == PersonalAccessMethodType::accessCode ? "recovery" : "recovery_password";
}

bool passesWrapIdTest(std::string_view text) { return isUuid(text); }

bool PersonalAccessMethod::canManage() const { return isCurrent && passesWrapIdTest(record.wrapId); }

std::optional<std::string> PersonalAccessMethod::label() const {
  const auto found = record.metadata.find("label");
  if (found == record.metadata.end() || !found->is_string()) return std::nullopt;
  std::string text = trimmedText(found->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

std::string PersonalAccessMethod::creationContext() const {
  const auto found = record.metadata.find("creation_context");
  if (found != record.metadata.end() && found->is_string()) {
    std::string text = trimmedText(found->get<std::string>());
    if (!text.empty()) return text;
  }
  return hasRecordOn(kLocalTarget) ? "Created on this device" : "Created on another device";
}

bool PersonalAccessMethod::requiresRemovalFrom(const std::string& target) const {
  if (hasRecordOn(target)) return true;
  const auto status = targetStatuses.find(target);
  return status != targetStatuses.end() && status->second.state != AccessMethodTargetState::localOnly &&
         status->second.state != AccessMethodTargetState::removed;
}

std::vector<PersonalAccessMethod> PersonalAccessMethodInventory::allMethods() const {
  std::vector<PersonalAccessMethod> all = currentMethods;
  all.insert(all.end(), olderMethods.begin(), olderMethods.end());
  return all;
}

std::optional<PersonalAccessMethod> PersonalAccessMethodInventory::find(std::string_view wrapId) const {
  for (const PersonalAccessMethod& method : currentMethods) {
    if (method.record.wrapId == wrapId) return method;
  }
  for (const PersonalAccessMethod& method : olderMethods) {
    if (method.record.wrapId == wrapId) return method;
  }
  return std::nullopt;
}

bool sameCryptographicMaterial(const KeyWrapRecord& a, const KeyWrapRecord& b) {
  if (a.wrapId != b.wrapId || a.keyId != b.keyId || a.scope != b.scope || a.wrapType != b.wrapType ||
      a.workspaceId != b.workspaceId || a.memberUserId != b.memberUserId) {
    return false;
  }
  try {
    const OrderedJson envelopeA = parsedEnvelope(a.ciphertext);
    const OrderedJson envelopeB = parsedEnvelope(b.ciphertext);
    if (unordered(envelopeA) != unordered(envelopeB)) return false;
    return comparableMetadata(a, envelopeA) == comparableMetadata(b, envelopeB);
  } catch (const crypto::FormatError&) {
    return false;
  }
}

PersonalAccessMethodManager::PersonalAccessMethodManager(Collaborators collaborators) : c_(std::move(collaborators)) {
  if (!c_.secureRandom) c_.secureRandom = &crypto::SecureRandom::instance();
  if (!c_.clock) c_.clock = &SystemClock::instance();
}

bool PersonalAccessMethodManager::httpEnabled() const { return c_.isHttpSyncEnabled && c_.isHttpSyncEnabled(); }

std::string PersonalAccessMethodManager::syncRoot() const { return c_.getSyncRoot ? c_.getSyncRoot() : std::string(); }

Task<void> PersonalAccessMethodManager::guard() {
  if (c_.recoveryPendingStore) co_await c_.recoveryPendingStore->assertNoPendingRecovery();
}

Task<PersonalAccessMethodInventory> PersonalAccessMethodManager::inspect() {
  PersonalAccessMethodInventory inventory;
  const std::optional<keys::ResolvedKey> umk = co_await c_.keyManager->authoritativeUmk();
  if (umk) inventory.currentUmkKeyId = umk->keyId;
  inventory.legacyRecords = co_await c_.keyManager->getLegacyRecoveryWraps();
  Grouping grouping;
  const std::vector<KeyWrapRecord> local = co_await c_.keyManager->getStoredRecoveryWraps();
  mergeTarget(kLocalTarget, local, grouping, inventory.legacyRecords);

  if (httpEnabled() && c_.keyProvisioningService) {
    std::optional<std::vector<KeyWrapRecord>> listed;
    try {
      listed = co_await c_.keyProvisioningService->listUmkWraps();
    } catch (const std::exception&) {
      inventory.refreshErrors[kHttpTarget] = "Account access methods could not be refreshed.";
    }
    if (listed) mergeTarget(kHttpTarget, *listed, grouping, inventory.legacyRecords);
  }
  const std::string root = syncRoot();
  if (!root.empty() && c_.filesystemKeyStore) {
    try {
      const std::vector<KeyWrapRecord> folder = c_.filesystemKeyStore->loadUmkWraps(root);
      mergeTarget(kFilesystemTarget, folder, grouping, inventory.legacyRecords);
    } catch (const std::exception&) {
      inventory.refreshErrors[kFilesystemTarget] = "Filesystem access methods could not be refreshed.";
    }
  }

  std::vector<PersonalAccessMethod> methods;
  for (const std::string& wrapId : grouping.order) {
    std::optional<PersonalAccessMethod> method =
        methodOf(grouping.groups.at(wrapId), inventory.currentUmkKeyId, *c_.clock, inventory.legacyRecords);
    if (method) methods.push_back(std::move(*method));
  }
  std::stable_sort(methods.begin(), methods.end(), [](const PersonalAccessMethod& a, const PersonalAccessMethod& b) {
    return creationInstant(a.record) > creationInstant(b.record);
  });
  for (PersonalAccessMethod& method : methods) {
    (method.isCurrent ? inventory.currentMethods : inventory.olderMethods).push_back(std::move(method));
  }
  co_return inventory;
}

}  // namespace qv::access
