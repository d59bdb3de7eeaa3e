#include "quillvane/services/keys/prefetch/dek_prefetch_key_source.h"

#include <utility>

#include "quillvane_crypto/errors.h"

namespace qv::keys {
namespace {

class KeyManagerSource final : public DekPrefetchKeySource {
 public:
  explicit KeyManagerSource(std::weak_ptr<EpochKeyManager> keyManager) : keyManager_(std::move(keyManager)) {}

  bool holdsPersonalDek(const std::string& dekId) const override {
    const std::shared_ptr<EpochKeyManager> manager = keyManager_.lock();
    return manager && manager->getPersonalDek(dekId).has_value();
  }
  bool holdsWorkspaceDek(const std::string& dekId) const override {
    const std::shared_ptr<EpochKeyManager> manager = keyManager_.lock();
    return manager && manager->getWorkspaceDek(dekId).has_value();
  }
  Task<crypto::DekResolutionResult> resolveDekForEpoch(schema::EpochEntity probe) override {
    const std::shared_ptr<EpochKeyManager> manager = keyManager_.lock();
    if (!manager) throw crypto::StateError("The key manager of this session is gone.");
    co_return co_await manager->resolveDekForEpoch(std::move(probe), true);
  }

 private:
  std::weak_ptr<EpochKeyManager> keyManager_;
};

}  // namespace

std::shared_ptr<DekPrefetchKeySource> keyManagerPrefetchSource(std::weak_ptr<EpochKeyManager> keyManager) {
  return std::make_shared<KeyManagerSource>(std::move(keyManager));
}

}  // namespace qv::keys
