// What one journal of the access and recovery flows is: its storage key,
// contract tag, binding, phases, documents with their checks, its messages
// and its step rule. A journal type describes itself once with this and
// hands the description to JournalStoreCore, which applies the rules common
// to every journal (exact members, contract first, profile and principal
// binding, phases by exact name, null-not-missing documents, the
// normalizing write).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::journals {

using Json = nlohmann::ordered_json;

// The owner a store is bound to: the profile, and for the journals that
// have one the account's canonical principal id.
struct JournalBinding {
  std::string profileId;
  std::optional<std::string> canonicalPrincipalId;
};

// A check of one journaled document; `journal` is the whole document, so a
// later document can be bound to the binding document. A check refuses by
// throwing (its own crypto::FormatError, or any error it likes) or by
// returning false (the journal's malformed message).
using JournalDocumentCheck = std::function<bool(const Json& document, const Json& journal)>;

struct JournalDocumentSlot {
  std::string member;
  // The phase (step number) from which the document is present; earlier
  // phases hold null. Ignored for a journal without phases, where a later
  // document is null until its step happened.
  std::size_t presentFromStep = 0;
  JournalDocumentCheck check;
};

// Whether the phase may move from `stored` to `offered` (step numbers).
using JournalStepRule = std::function<bool(std::size_t stored, std::size_t offered)>;

// The same phase, or the next one.
bool sameOrNextStep(std::size_t stored, std::size_t offered);
// Never back; skipping forward is allowed.
bool neverBackStep(std::size_t stored, std::size_t offered);

struct JournalDescription {
  std::string storageKey;        // "personal_dek_activation_journal_v1"
  std::string contract;          // "personal_dek_activation_journal.v1"
  bool boundToPrincipal = false;  // has "canonical_principal_id"
  // Declared phase names in order; empty for a journal without phases.
  std::vector<std::string> phases;
  // The first request; always present, always an object.
  JournalDocumentSlot binding;
  std::vector<JournalDocumentSlot> laterDocuments;

  std::string malformedMessage;  // "Malformed ... journal."
  std::string reboundMessage;    // "... cannot be rebound."
  // Messages of their own for a document that is missing in the phase
  // reached and for one present too early; the malformed message otherwise.
  std::optional<std::string> missingDocumentMessage;
  std::optional<std::string> prematureDocumentMessage;
  // When set, a written journal of another profile (or account) fails at
  // once with this state error ("... belongs to another profile.").
  std::optional<std::string> foreignProfileMessage;
  std::optional<std::string> foreignAccountMessage;

  JournalStepRule stepRule = sameOrNextStep;
  // Checks of the journal's own after the common rules, in order.
  std::function<void(const Json& journal)> extraValidation;

  // Member names in document order: "contract", "profile_id",
  // ["canonical_principal_id"], ["phase"], the binding, the later ones.
  std::vector<std::string> memberOrder() const;
  std::optional<std::size_t> stepOf(const std::string& phase) const;
};

}  // namespace qv::journals
