// A journal store over the profile-scoped view of an in-memory device store,
// with the raw stored text at hand, for the journal tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "quillvane_crypto/errors.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::test {

// The message of the `Error` that `act` throws, "" when it throws none.
template <class Error>
std::string failureOf(const std::function<void()>& act) {
  try {
    act();
  } catch (const Error& error) {
    return error.what();
  }
  return "";
}

template <class Store>
struct JournalStoreFixture {
  JournalStoreFixture(std::string profileId, std::string storageKey)
      : profile(std::move(profileId)), key(std::move(storageKey)) {}

  // The text under the profile-bound key in the device store.
  std::optional<std::string> stored() { return runTask(device->read("profile/" + profile + "/" + key)); }
  void storeText(const std::string& text) { runTask(scoped->write(key, text)); }
  template <class Journal>
  void write(Journal journal) {
    runTask(store.write(std::move(journal)));
  }
  auto read() { return runTask(store.read()); }

  // Writes `offered` over a store holding `first` (nothing when none):
  // accepted, it reads back as offered; refused, it fails with `rebound`
  // and leaves the stored text unchanged.
  template <class Journal>
  void expectWriteOver(const std::optional<Journal>& first, const Journal& offered, bool accepted,
                       const std::string& rebound) {
    runTask(store.clear());
    if (first) write(*first);
    const std::optional<std::string> before = stored();
    const std::string failure = failureOf<crypto::StateError>([&] { write(offered); });
    if (accepted) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(read()->toJson(), offered.toJson());
    } else {
      EXPECT_EQ(failure, rebound);
      EXPECT_EQ(stored(), before) << "a refused write leaves storage unchanged";
    }
  }

  std::string profile;
  std::string key;
  std::shared_ptr<InMemorySecureStorage> device = std::make_shared<InMemorySecureStorage>();
  std::shared_ptr<ProfileScopedSecureStorage> scoped = std::make_shared<ProfileScopedSecureStorage>(profile, device);
  Store store{profile, scoped};
};

}  // namespace qv::test
