#include "testing/fakes/in_memory_secure_storage.h"

#include <utility>

namespace qv::test {

void InMemorySecureStorage::enter() {
  ++call_count_;
  if (failure_) std::rethrow_exception(failure_);
}

Task<std::optional<std::string>> InMemorySecureStorage::read(std::string key) {
  enter();
  auto found = entries_.find(key);
  if (found == entries_.end()) co_return std::nullopt;
  co_return found->second;
}

Task<void> InMemorySecureStorage::write(std::string key, std::string value) {
  enter();
  entries_.insert_or_assign(std::move(key), std::move(value));
  co_return;
}

Task<void> InMemorySecureStorage::remove(std::string key) {
  enter();
  entries_.erase(key);
  co_return;
}

Task<std::map<std::string, std::string>> InMemorySecureStorage::readAll() {
  enter();
  co_return entries_;
}

}  // namespace qv::test
