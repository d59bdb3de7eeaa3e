#include "quillvane/services/profile/startup_secure_storage_memo.h"

#include <exception>
#include <utility>

namespace qv {

StartupSecureStorageMemo::StartupSecureStorageMemo(std::shared_ptr<SecureStorage> store) : store_(std::move(store)) {}

void StartupSecureStorageMemo::begin() {
  remembered_.clear();
  ++version_;
  active_ = true;
}

void StartupSecureStorageMemo::end() {
  remembered_.clear();
  ++version_;
  active_ = false;
}

Task<std::optional<std::string>> StartupSecureStorageMemo::read(std::string key) {
  if (active_) {
    if (auto found = remembered_.find(key); found != remembered_.end()) {
      if (!found->second) co_return std::nullopt;
      co_return std::string(found->second->view());
    }
  }
  const std::uint64_t version = version_;
  std::optional<std::string> value = co_await store_->read(key);
  if (active_ && version_ == version) {
    remembered_[key] = value ? std::optional<crypto::SecretText>(*value) : std::nullopt;
  }
  co_return value;
}

Task<void> StartupSecureStorageMemo::write(std::string key, std::string value) {
  Task<void> call = store_->write(key, value);
  return change(std::move(key), std::move(value), std::move(call));
}

Task<void> StartupSecureStorageMemo::remove(std::string key) {
  Task<void> call = store_->remove(key);
  return change(std::move(key), std::nullopt, std::move(call));
}

Task<std::map<std::string, std::string>> StartupSecureStorageMemo::readAll() { return store_->readAll(); }

Task<void> StartupSecureStorageMemo::change(std::string key, std::optional<std::string> after, Task<void> call) {
  remembered_.erase(key);
  const std::uint64_t version = ++version_;
  std::exception_ptr failure;
  try {
    co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  const bool alone = version_ == version;
  ++version_;
  if (failure) std::rethrow_exception(failure);
  if (active_ && alone) {
    remembered_[key] = after ? std::optional<crypto::SecretText>(std::move(*after)) : std::nullopt;
  }
}

}  // namespace qv
