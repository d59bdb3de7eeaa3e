#include "quillvane/services/profile/journals/journal_store_core.h"

#include <algorithm>
#include <utility>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::journals {

bool sameOrNextStep(std::size_t stored, std::size_t offered) { return offered == stored || offered == stored + 1; }

bool neverBackStep(std::size_t stored, std::size_t offered) { return offered >= stored; }

std::vector<std::string> JournalDescription::memberOrder() const {
  std::vector<std::string> order{"contract", "profile_id"};
  if (boundToPrincipal) order.emplace_back("canonical_principal_id");
  if (!phases.empty()) order.emplace_back("phase");
  order.push_back(binding.member);
  for (const auto& slot : laterDocuments) order.push_back(slot.member);
  return order;
}

std::optional<std::size_t> JournalDescription::stepOf(const std::string& phase) const {
  const auto found = std::find(phases.begin(), phases.end(), phase);
  if (found == phases.end()) return std::nullopt;
  return static_cast<std::size_t>(found - phases.begin());
}

bool deepEqual(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !deepEqual(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!deepEqual(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object() || b.is_object() || a.is_array() || b.is_array()) return false;
  return a == b;
}

bool unchangedOrInitiallyNull(const Json& stored, const Json& offered) {
  return stored.is_null() || deepEqual(stored, offered);
}

namespace {

[[noreturn]] void malformed(const JournalDescription& description) {
  throw crypto::FormatError(description.malformedMessage);
}

void runCheck(const JournalDescription& description, const JournalDocumentSlot& slot, const Json& document,
              const Json& journal) {
  if (slot.check && !slot.check(document, journal)) malformed(description);
}

void checkPhaseConsistency(const JournalDescription& description, const Json& document, std::size_t step) {
  for (const auto& slot : description.laterDocuments) {
    const Json& value = document.at(slot.member);
    const bool due = description.phases.empty() ? !value.is_null() : slot.presentFromStep <= step;
    if (due) {
      if (value.is_null()) {
        throw crypto::FormatError(description.missingDocumentMessage.value_or(description.malformedMessage));
      }
      runCheck(description, slot, value, document);
    } else if (!value.is_null()) {
      throw crypto::FormatError(description.prematureDocumentMessage.value_or(description.malformedMessage));
    }
  }
}

}  // namespace

Json validateJournalDocument(const JournalDescription& description, const JournalBinding& binding,
                             const Json& document) {
  const std::vector<std::string> order = description.memberOrder();
  if (!access::exactKeys(document, order)) malformed(description);
  if (document.at("contract") != description.contract) malformed(description);
  if (document.at("profile_id") != binding.profileId) malformed(description);
  if (description.boundToPrincipal &&
      (!binding.canonicalPrincipalId || document.at("canonical_principal_id") != *binding.canonicalPrincipalId)) {
    malformed(description);
  }
  const bool phased = !description.phases.empty();
  if (phased && !document.at("phase").is_string()) malformed(description);
  if (!document.at(description.binding.member).is_object()) malformed(description);
  for (const auto& slot : description.laterDocuments) {
    const Json& value = document.at(slot.member);
    if (!value.is_null() && !value.is_object()) malformed(description);
  }
  std::size_t step = 0;
  if (phased) {
    const auto found = description.stepOf(document.at("phase").get<std::string>());
    if (!found) malformed(description);
    step = *found;
  }
  runCheck(description, description.binding, document.at(description.binding.member), document);
  checkPhaseConsistency(description, document, step);
  if (description.extraValidation) description.extraValidation(document);
  Json ordered = Json::object();
  for (const auto& member : order) ordered[member] = document.at(member);
  return ordered;
}

std::size_t journalStep(const JournalDescription& description, const Json& validated) {
  if (description.phases.empty()) return 0;
  return description.stepOf(validated.at("phase").get<std::string>()).value_or(0);
}

JournalStoreCore::JournalStoreCore(JournalDescription description, JournalBinding binding,
                                   std::shared_ptr<SecureStorage> storage)
    : description_(std::make_shared<const JournalDescription>(std::move(description))),
      binding_(std::move(binding)),
      storage_(std::move(storage)) {
  auto blank = [](const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; };
  if (blank(binding_.profileId)) throw crypto::ArgumentError("profileId", "must not be empty", binding_.profileId);
  if (description_->boundToPrincipal && (!binding_.canonicalPrincipalId || blank(*binding_.canonicalPrincipalId))) {
    throw crypto::ArgumentError("canonicalPrincipalId", "must not be empty",
                                binding_.canonicalPrincipalId.value_or(""));
  }
}

Json JournalStoreCore::validate(const Json& document) const {
  return validateJournalDocument(*description_, binding_, document);
}

Task<std::optional<Json>> JournalStoreCore::read() { return readUnlocked(); }

Task<std::optional<Json>> JournalStoreCore::readUnlocked() {
  std::optional<std::string> stored = co_await storage_->read(description_->storageKey);
  if (!stored) co_return std::nullopt;
  Json document = access::decodeObject(*stored, description_->malformedMessage);
  co_return validate(document);
}

Task<Json> JournalStoreCore::write(Json document) {
  SerialGate::Guard guard = co_await writes_->acquire();
  Json written = co_await writeUnlocked(std::move(document));
  co_return written;
}

Task<Json> JournalStoreCore::writeUnlocked(Json document) {
  checkOwner(document);
  Json normalized = validate(document);
  std::optional<Json> stored = co_await readUnlocked();
  if (stored) checkTransition(*stored, normalized);
  co_await storage_->write(description_->storageKey, normalized.dump());
  co_return normalized;
}

Task<void> JournalStoreCore::clear() {
  SerialGate::Guard guard = co_await writes_->acquire();
  co_await storage_->remove(description_->storageKey);
}

void JournalStoreCore::checkOwner(const Json& document) const {
  if (!document.is_object()) return;
  const auto profile = document.find("profile_id");
  if (description_->foreignProfileMessage && profile != document.end() && *profile != binding_.profileId) {
    throw crypto::StateError(*description_->foreignProfileMessage);
  }
  const auto principal = document.find("canonical_principal_id");
  if (description_->foreignAccountMessage && binding_.canonicalPrincipalId && principal != document.end() &&
      *principal != *binding_.canonicalPrincipalId) {
    throw crypto::StateError(*description_->foreignAccountMessage);
  }
}

// unchangedOrInitiallyNull for every later document, and the journal's step
// rule for the phase.
void JournalStoreCore::checkTransition(const Json& stored, const Json& offered) const {
  const JournalDescription& description = *description_;
  const std::string& bindingMember = description.binding.member;
  bool allowed = deepEqual(stored.at(bindingMember), offered.at(bindingMember));
  for (const auto& slot : description.laterDocuments) {
    if (!unchangedOrInitiallyNull(stored.at(slot.member), offered.at(slot.member))) allowed = false;
  }
  if (!description.phases.empty() &&
      !description.stepRule(journalStep(description, stored), journalStep(description, offered))) {
    allowed = false;
  }
  if (!allowed) throw crypto::StateError(description.reboundMessage);
}

}  // namespace qv::journals
