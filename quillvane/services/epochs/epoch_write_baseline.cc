#include "quillvane/services/epochs/epoch_write_baseline.h"

#include <functional>
#include <optional>
#include <string>

#include "quillvane/services/epochs/epoch_entity_rules.h"

namespace qv::epochs {
namespace {

template <class T>
void combine(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

bool EpochWriteBaseline::matches(const schema::EpochEntity& epoch) const { return sameEpochEntity(epoch_, epoch); }

std::size_t EpochWriteBaseline::hash() const {
  std::size_t seed = 0;
  combine(seed, epoch_.id);
  combine(seed, epoch_.start.micros());
  combine(seed, epoch_.end ? std::optional<std::int64_t>(epoch_.end->micros()) : std::nullopt);
  for (const std::string* text : {&epoch_.title, &epoch_.body, &epoch_.category}) combine(seed, *text);
  combine(seed, epoch_.projectKey);
  combine(seed, epoch_.projectKeyCanonical);
  combine(seed, epoch_.userId);
  combine(seed, epoch_.visibility);
  combine(seed, epoch_.workspaceId);
  combine(seed, epoch_.isBillable);
  combine(seed, epoch_.isEncrypted);
  combine(seed, epoch_.encryptedPayload);
  combine(seed, epoch_.dekId);
  combine(seed, epoch_.payloadHash);
  return seed;
}

}  // namespace qv::epochs
