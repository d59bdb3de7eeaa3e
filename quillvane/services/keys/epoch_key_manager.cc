#include "quillvane/services/keys/epoch_key_manager.h"

#include "base/time/iso8601.h"

namespace qv::keys {

EpochKeyManager::EpochKeyManager(std::shared_ptr<SecureStorage> secureStorage, std::shared_ptr<AppLogger> log,
                                 EpochKeyManagerOptions options, crypto::RandomSource& random, const Clock& clock)
    : documents_(std::move(secureStorage)),
      log_(log ? std::move(log) : resolveLoggerOrFallback()),
      options_(std::move(options)),
      random_(random),
      clock_(clock),
      dekWrapper_(random, [this](const std::string& line) { trace(line); }) {
  if (!options_.personalDekReadCacheGuard) options_.personalDekReadCacheGuard = options_.personalDekStorageGuard;
}

void EpochKeyManager::trace(const std::string& line) const { log_->trace(line); }

std::string EpochKeyManager::nowUtcText() const { return formatIso8601Utc(clock_.now()); }

Task<void> EpochKeyManager::warmup() {
  if (warmedUp_) co_return;
  auto load = [this] { return warmupOnce(); };
  Task<void> shared = warmupFlight_.run(0, std::move(load));
  co_await std::move(shared);
}

Task<void> EpochKeyManager::warmupOnce() {
  if (warmedUp_) co_return;
  co_await loadLatestKids();
  co_await loadDeviceWraps();
  warmedUp_ = true;
}

Task<std::optional<std::string>> EpochKeyManager::getCurrentUserId() {
  const KeyIdentityContext identity = co_await resolveIdentity();
  co_return identity.userId;
}

Task<std::optional<ResolvedKey>> EpochKeyManager::authoritativeUmk() {
  co_await warmup();
  const std::optional<std::string> keyId = latestUmkKid_ ? latestUmkKid_ : authoritativeUmkKid_;
  if (!keyId) co_return std::nullopt;
  const auto found = umkKeysById_.find(*keyId);
  if (found == umkKeysById_.end()) co_return std::nullopt;
  co_return ResolvedKey{found->second, *keyId};
}

}  // namespace qv::keys
