#include "quillvane_schema/encryption/epoch_crypto_adapter.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time/iso8601.h"
#include "quillvane_crypto/errors.h"

namespace qv::schema {
namespace {

constexpr std::size_t kIvLength = 12;

nlohmann::ordered_json isoOrNull(const std::optional<Instant>& at) {
  return at ? nlohmann::ordered_json(formatIso8601Utc(*at)) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json textOrNull(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Whether `stored` equals the JSON string `expected`, or null when there is
// none, as comparing it with a JSON value of it would tell; without building
// one, as every decrypted Epoch checks six of them.
bool holds(const nlohmann::ordered_json& stored, std::optional<std::string_view> expected) {
  if (!expected) return stored.is_null();
  return stored.is_string() && stored.get_ref<const std::string&>() == *expected;
}

std::optional<std::string_view> viewOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

bool isNullOrEmpty(const nlohmann::ordered_json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

}  // namespace

EpochCryptoAdapter::EpochCryptoAdapter(crypto::RandomSource& random) : random_(random) {}

Task<EncryptedEpochPayload> EpochCryptoAdapter::encryptPayload(EpochEntity entity, nlohmann::ordered_json bindingExtra,
                                                               crypto::SecretKey key) const {
  co_return seal(entity, std::move(bindingExtra), key);
}

EncryptedEpochPayload EpochCryptoAdapter::seal(const EpochEntity& entity, nlohmann::ordered_json bindingExtra,
                                               const crypto::SecretKey& key) const {
  const EpochPayload payload{entity.title, entity.body, entity.category, std::move(bindingExtra)};
  const nlohmann::ordered_json json = payload.toJson();
  const crypto::Bytes iv = random_.nextBytes(kIvLength);
  crypto::SealedEpochPayloadV1 sealed = cipher_.encryptWithHash(iv, key, json);
  return EncryptedEpochPayload{sealed.envelope.toJsonString(), std::move(sealed.payloadHash)};
}

nlohmann::ordered_json EpochCryptoAdapter::buildBindingExtra(const EpochEntity& entity) const {
  if (!entity.id) throw crypto::ArgumentError("epoch id is required to bind encrypted payload");
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  extra["epoch_id"] = *entity.id;
  extra["start"] = formatIso8601Utc(entity.start);
  extra["end"] = isoOrNull(entity.end);
  const std::array<std::pair<const char*, nlohmann::ordered_json>, 3> optional = {{
      {"visibility", entity.visibility},
      {"workspace_id", textOrNull(entity.workspaceId)},
      {"user_id", entity.userId},
  }};
  for (const auto& [member, value] : optional) {
    if (!isNullOrEmpty(value)) extra[member] = value;
  }
  return extra;
}

Task<EpochPayload> EpochCryptoAdapter::decrypt(EpochEntity entity, crypto::SecretKey key,
                                               bool validateBindings) const {
  co_return open(entity, key, validateBindings);
}

EpochPayload EpochCryptoAdapter::open(const EpochEntity& entity, const crypto::SecretKey& key,
                                      bool validateBindings) const {
  if (!entity.encryptedPayload) {
    throw crypto::ArgumentError("encryptedPayload is null for epoch " + entity.id.value_or("null"));
  }
  EpochPayload payload = EpochPayload::fromJson(cipher_.decryptToPayload(*entity.encryptedPayload, key));
  if (validateBindings) validateBindingExtra(entity, payload);
  return payload;
}

void EpochCryptoAdapter::validateBindingExtra(const EpochEntity& entity, const EpochPayload& payload) const {
  if (!entity.id) throw crypto::ArgumentError("epoch id is required to validate payload bindings");
  const nlohmann::ordered_json& extra = payload.extra;
  for (const char* required : {"epoch_id", "start", "end"}) {
    if (!extra.is_object() || !extra.contains(required)) {
      throw EpochPayloadBindingException(std::string("Missing binding field: ") + required);
    }
  }

  std::vector<std::string> mismatched;
  const auto compare = [&](const char* member, std::optional<std::string_view> expected) {
    if (!holds(extra.at(member), expected)) mismatched.emplace_back(member);
  };
  compare("epoch_id", *entity.id);
  compare("start", formatIso8601Utc(entity.start));
  const std::optional<std::string> end = entity.end ? std::optional(formatIso8601Utc(*entity.end)) : std::nullopt;
  compare("end", viewOf(end));
  // Members written only when set: a row that gained them since is no
  // mismatch.
  const auto compareWhenBound = [&](const char* member, std::optional<std::string_view> expected) {
    const auto found = extra.find(member);
    if (found != extra.end() && !found->is_null() && !holds(*found, expected)) mismatched.emplace_back(member);
  };
  compareWhenBound("visibility", entity.visibility);
  compareWhenBound("workspace_id", viewOf(entity.workspaceId));
  compareWhenBound("user_id", entity.userId);

  if (mismatched.empty()) return;
  std::string names;
  for (const std::string& name : mismatched) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  throw EpochPayloadBindingException("Payload binding mismatch for fields: " + names);
}

}  // namespace qv::schema
