// A secret key-value store of texts. A key that was never written reads as no
// value; removing a missing key succeeds; readAll gives every entry. Failures
// of the underlying store (a locked or missing keyring) are thrown unchanged.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/async/task.h"

namespace qv {

class SecureStorage {
 public:
  virtual ~SecureStorage() = default;

  virtual Task<std::optional<std::string>> read(std::string key) = 0;
  virtual Task<void> write(std::string key, std::string value) = 0;
  virtual Task<void> remove(std::string key) = 0;
  virtual Task<std::map<std::string, std::string>> readAll() = 0;
};

}  // namespace qv
