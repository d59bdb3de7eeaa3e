// A secure storage that passes every call on to another: a test's store
// overrides only the calls it changes (a read that fails, one that waits).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quillvane/services/profile/secure_storage.h"

namespace qv::test {

class ForwardingSecureStorage : public SecureStorage {
 public:
  explicit ForwardingSecureStorage(std::shared_ptr<SecureStorage> inner) : inner_(std::move(inner)) {}

  Task<std::optional<std::string>> read(std::string key) override { return inner_->read(std::move(key)); }
  Task<void> write(std::string key, std::string value) override {
    return inner_->write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override { return inner_->remove(std::move(key)); }
  Task<std::map<std::string, std::string>> readAll() override { return inner_->readAll(); }

 protected:
  SecureStorage& inner() { return *inner_; }

 private:
  std::shared_ptr<SecureStorage> inner_;
};

}  // namespace qv::test
