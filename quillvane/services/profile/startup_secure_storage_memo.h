// The device store as one start sees it: between begin() and end(), a key
// read or written once is answered from memory afterwards, since a start
// reads the same items again and again (the profile registry from the
// credential probe to the session services) and only this process, holding
// the data root, writes them meanwhile. A failed call is never remembered,
// so a locked or missing keyring fails every read as it would without the
// memo; a read that overlapped a write or removal of any key is not kept.
// The items hold tokens and keys: what is remembered is overwritten when
// forgotten. Outside a start every call goes straight to the store. Loop
// thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quillvane/services/profile/secure_storage.h"
#include "quillvane_crypto/secret_text.h"

namespace qv {

class StartupSecureStorageMemo final : public SecureStorage {
 public:
  explicit StartupSecureStorageMemo(std::shared_ptr<SecureStorage> store);

  // Forgets what an earlier start remembered and remembers from now on.
  void begin();
  // Forgets everything and passes every call through again.
  void end();

  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;
  Task<std::map<std::string, std::string>> readAll() override;

 private:
  // After a write or removal that ended, with what the key holds now (none
  // when the call failed or overlapped another change).
  Task<void> change(std::string key, std::optional<std::string> after, Task<void> call);

  std::shared_ptr<SecureStorage> store_;
  bool active_ = false;
  // Moves at begin(), end() and the start and end of every change, so an
  // answer that raced one is not kept.
  std::uint64_t version_ = 0;
  std::map<std::string, std::optional<crypto::SecretText>> remembered_;
};

}  // namespace qv
