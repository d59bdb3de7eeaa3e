// A SecureStorage held in memory, for unit tests of code that keeps secrets:
// it behaves as the device keyring does (missing keys read as no value,
// removing a missing key succeeds), counts every call so a test can show that
// a refused key never reached it, and can be made to fail every call as a
// locked or missing keyring does.
#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include "quillvane/services/profile/secure_storage.h"

namespace qv::test {

class InMemorySecureStorage final : public SecureStorage {
 public:
  InMemorySecureStorage() = default;
  explicit InMemorySecureStorage(std::map<std::string, std::string> entries) : entries_(std::move(entries)) {}

  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;
  Task<std::map<std::string, std::string>> readAll() override;

  const std::map<std::string, std::string>& entries() const { return entries_; }
  // Every call so far, failed ones included.
  std::size_t callCount() const { return call_count_; }

  // Every later call throws `error` (for example a PlatformException with the
  // code "KeyringLocked") until clearFailure; the entries stay as they are.
  void failWith(std::exception_ptr error) { failure_ = std::move(error); }
  void clearFailure() { failure_ = nullptr; }

 private:
  void enter();

  std::map<std::string, std::string> entries_;
  std::size_t call_count_ = 0;
  std::exception_ptr failure_;
};

}  // namespace qv::test
