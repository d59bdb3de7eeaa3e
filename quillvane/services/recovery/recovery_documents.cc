#include "quillvane/services/recovery/recovery_documents.h"

#include <openssl/evp.h>

#include <cctype>
#include <limits>

#include "base/ids/sha256.h"
#include "base/time/iso8601.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {

bool isValidPersonalRecoveryProtocolBinding(const Json& recoveryCapability, const Json& cutoverGeneration) {
  if (!recoveryCapability.is_string() || !cutoverGeneration.is_number_integer()) return false;
  const auto& capability = recoveryCapability.get_ref<const std::string&>();
  // Unsigned and signed integers both compare by value here.
  const bool zero = cutoverGeneration == 0;
  const bool two = cutoverGeneration == 2;
  if (capability == "legacy") return zero;
  if (capability == "personal_dek_activation_lineage.v1") return zero || two;
  return false;
}

Json canonicalRecoveryJson(const Json& value) { return access::canonicalRecoveryJson(value); }

std::string canonicalRecoveryText(const Json& value) { return access::canonicalRecoveryText(value); }

std::string canonicalRecoveryDigest(const Json& value) { return access::recoveryContractDigest(value, ""); }

bool canonicallyEqual(const Json& a, const Json& b) { return canonicalRecoveryText(a) == canonicalRecoveryText(b); }

Json decodeRecoveryDocument(std::string_view text, const std::string& malformedMessage) {
  Json document;
  try {
    document = Json::parse(text);
  } catch (const nlohmann::json::exception&) {
    throw crypto::FormatError(malformedMessage);
  }
  if (!document.is_object()) throw crypto::FormatError(malformedMessage);
  return document;
}

bool isRecoveryUuidText(std::string_view text) {
  if (text == "00000000-0000-0000-0000-000000000000" || text == "ffffffff-ffff-ffff-ffff-ffffffffffff") return true;
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  const char version = text[14];
  const char variant = static_cast<char>(std::tolower(static_cast<unsigned char>(text[19])));
  return version >= '0' && version <= '8' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

bool isRecoveryUuid(const Json& value) {
  return value.is_string() && isRecoveryUuidText(value.get_ref<const std::string&>());
}

bool isLowerCaseRecoveryUuid(const Json& value) {
  if (!isRecoveryUuid(value)) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text == lowerAsciiText(text);
}

bool isRecoveryDigest(const Json& value) { return access::isDigest(value); }

bool isRecoveryCount(const Json& value) {
  // The reader keeps integers apart from reals, and writes anything beyond
  // 64 bits as a real, so only the unsigned range above int64 needs a check.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

bool areRecoveryCounts(const Json& recordCount, const Json& tombstoneCount) {
  return isRecoveryCount(recordCount) && isRecoveryCount(tombstoneCount) &&
         tombstoneCount.get<std::int64_t>() <= recordCount.get<std::int64_t>();
}

bool isNonEmptyText(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

bool isStrictlyAscending(const std::vector<std::string>& texts) {
  for (std::size_t i = 1; i < texts.size(); ++i) {
    if (compareUtf16(texts[i - 1], texts[i]) >= 0) return false;
  }
  return true;
}

bool isStrictlyAscendingTexts(const Json& list) {
  if (!list.is_array()) return false;
  std::vector<std::string> texts;
  for (const Json& element : list) {
    if (!element.is_string()) return false;
    texts.push_back(element.get<std::string>());
  }
  return isStrictlyAscending(texts);
}

bool isDateTimeText(const Json& value) {
  if (!value.is_string()) return false;
  try {
    parseIso8601(value.get_ref<const std::string&>());
    return true;
  } catch (...) {
    return false;
  }
}

std::string lowerAsciiText(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// --- Conflict choices

std::string writtenValueOf(PersonalRecoveryConflictChoice choice) {
  return choice == PersonalRecoveryConflictChoice::local ? "local" : "server";
}

Json conflictChoiceListJson(const PersonalRecoveryConflictChoices& choices) {
  Json list = Json::array();
  for (const auto& [recordId, choice] : choices) {
    list.push_back(Json{{"record_id", recordId}, {"selected", writtenValueOf(choice)}});
  }
  return list;
}

PersonalRecoveryConflictChoices readConflictChoiceList(const Json& list, const std::string& malformedMessage) {
  const auto refuse = [&]() { throw crypto::FormatError(malformedMessage); };
  if (!list.is_array()) refuse();
  PersonalRecoveryConflictChoices choices;
  const std::string* previous = nullptr;
  for (const Json& element : list) {
    if (!access::exactKeys(element, {"record_id", "selected"})) refuse();
    const Json& recordId = element["record_id"];
    const Json& selected = element["selected"];
    if (!isNonEmptyText(recordId) || !selected.is_string()) refuse();
    PersonalRecoveryConflictChoice choice = PersonalRecoveryConflictChoice::local;
    if (selected == "server") {
      choice = PersonalRecoveryConflictChoice::server;
    } else if (selected != "local") {
      refuse();
    }
    const auto& id = recordId.get_ref<const std::string&>();
    if (previous && compareUtf16(*previous, id) >= 0) refuse();
    previous = &id;
    choices.emplace(id, choice);
  }
  return choices;
}

// --- Encrypted artifact envelope

std::string standardBase64(crypto::ByteView bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

crypto::Bytes decodeStandardBase64(std::string_view text, const std::string& malformedMessage) {
  if (text.size() % 4 != 0) throw crypto::FormatError(malformedMessage);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool padding = c == '=' && i + 2 >= text.size();
    if (!padding && !std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') {
      throw crypto::FormatError(malformedMessage);
    }
  }
  crypto::Bytes bytes(text.size() / 4 * 3);
  const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0) throw crypto::FormatError(malformedMessage);
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  bytes.resize(static_cast<std::size_t>(decoded) - padding);
  // Writing the bytes again must give the text: no stray bits, no "=" inside.
  if (standardBase64(bytes) != text) throw crypto::FormatError(malformedMessage);
  return bytes;
}

std::string recoveryAssociatedData(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '|';
    joined += parts[i];
  }
  return joined;
}

SealedRecoveryArtifact sealRecoveryArtifact(const Json& document, const crypto::SecretKey& key,
                                            const std::string& envelopeContract, const std::string& operationId,
                                            const Json& storeMembers, std::string_view associatedData,
                                            crypto::RandomSource& random) {
  const std::string plaintext = canonicalRecoveryText(document);
  const crypto::Bytes nonce = random.nextBytes(crypto::kGcmNonceLength);
  const auto* plainBytes = reinterpret_cast<const std::uint8_t*>(plaintext.data());
  const auto* aadBytes = reinterpret_cast<const std::uint8_t*>(associatedData.data());
  const crypto::Bytes sealed = crypto::aes256GcmSeal(key, nonce, crypto::ByteView(plainBytes, plaintext.size()),
                                                     crypto::ByteView(aadBytes, associatedData.size()));
  const crypto::ByteView sealedView(sealed);
  const std::size_t cipherLength = sealed.size() - crypto::kGcmTagLength;

  Json envelope = storeMembers.is_object() ? storeMembers : Json::object();
  envelope["contract"] = envelopeContract;
  envelope["operation_id"] = operationId;
  envelope["algorithm"] = kRecoveryEnvelopeAlgorithm;
  envelope["nonce"] = standardBase64(nonce);
  envelope["mac"] = standardBase64(sealedView.subspan(cipherLength));
  envelope["ciphertext"] = standardBase64(sealedView.first(cipherLength));

  SealedRecoveryArtifact artifact;
  artifact.fileText = canonicalRecoveryText(envelope);
  artifact.artifactSha256 = sha256Hex(artifact.fileText);
  artifact.plaintextManifestSha256 = sha256Hex(plaintext);
  return artifact;
}

RecoveryArtifactEnvelope readRecoveryArtifactEnvelope(std::string_view fileText, const std::string& malformedMessage) {
  const auto refuse = [&]() { throw crypto::FormatError(malformedMessage); };
  RecoveryArtifactEnvelope envelope;
  envelope.members = decodeRecoveryDocument(fileText, malformedMessage);
  const Json& members = envelope.members;
  if (canonicalRecoveryText(members) != fileText) refuse();
  for (const char* member : {"contract", "operation_id", "nonce", "mac", "ciphertext"}) {
    if (!members.contains(member) || !members[member].is_string()) refuse();
  }
  if (!members.contains("algorithm") || members["algorithm"] != kRecoveryEnvelopeAlgorithm) refuse();
  envelope.nonce = decodeStandardBase64(members["nonce"].get_ref<const std::string&>(), malformedMessage);
  envelope.mac = decodeStandardBase64(members["mac"].get_ref<const std::string&>(), malformedMessage);
  envelope.ciphertext = decodeStandardBase64(members["ciphertext"].get_ref<const std::string&>(), malformedMessage);
  if (envelope.nonce.size() != crypto::kGcmNonceLength || envelope.mac.size() != crypto::kGcmTagLength) refuse();
  envelope.artifactSha256 = sha256Hex(fileText);
  return envelope;
}

crypto::SecretBytes openRecoveryArtifactEnvelope(const RecoveryArtifactEnvelope& envelope,
                                                 const crypto::SecretKey& key, std::string_view associatedData) {
  crypto::Bytes sealed = envelope.ciphertext;
  sealed.insert(sealed.end(), envelope.mac.begin(), envelope.mac.end());
  const auto* aadBytes = reinterpret_cast<const std::uint8_t*>(associatedData.data());
  return crypto::aes256GcmOpen(key, envelope.nonce, sealed, crypto::ByteView(aadBytes, associatedData.size()));
}

}  // namespace qv::recovery
