// A secure storage whose reads answer a little later, as the keyring's D-Bus
// round trip does: two writers that overlap both read the same old value
// unless the store serializes them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/async/sleep.h"
#include "quillvane/services/profile/testing/forwarding_secure_storage.h"

namespace qv::test {

class SlowReadSecureStorage final : public ForwardingSecureStorage {
 public:
  using ForwardingSecureStorage::ForwardingSecureStorage;
  Task<std::optional<std::string>> read(std::string key) override {
    std::optional<std::string> value = co_await inner().read(std::move(key));
    co_await sleepFor(std::chrono::milliseconds(1));
    co_return value;
  }
};

}  // namespace qv::test
