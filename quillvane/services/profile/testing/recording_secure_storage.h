// Passes every call to another SecureStorage and counts them, so a test can
// show that a refused key never reached the store underneath; remembers the
// keys written through it so a test can clean a shared keyring up afterwards.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "quillvane/services/profile/secure_storage.h"

namespace qv::test {

class RecordingSecureStorage final : public SecureStorage {
 public:
  explicit RecordingSecureStorage(std::shared_ptr<SecureStorage> inner) : inner_(std::move(inner)) {}

  Task<std::optional<std::string>> read(std::string key) override {
    ++call_count_;
    return inner_->read(std::move(key));
  }
  Task<void> write(std::string key, std::string value) override {
    ++call_count_;
    written_.insert(key);
    return inner_->write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override {
    ++call_count_;
    return inner_->remove(std::move(key));
  }
  Task<std::map<std::string, std::string>> readAll() override {
    ++call_count_;
    return inner_->readAll();
  }

  std::size_t callCount() const { return call_count_; }
  const std::set<std::string>& writtenKeys() const { return written_; }

 private:
  std::shared_ptr<SecureStorage> inner_;
  std::size_t call_count_ = 0;
  std::set<std::string> written_;
};

}  // namespace qv::test
