// The protection switch as the preference file holds it: a boolean or no
// value is an answer, anything else (or no preference store) is an error
// the Epoch store fails closed on.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/async/run.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/profile/preference_store.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

TEST(SynchronizationBlocTest, TheProtectionSwitchIsABooleanOrUnreadable) {
  struct Case {
    const char* stored;  // the member's JSON, or none
    std::optional<bool> enabled;  // none: unreadable
  };
  const Case cases[] = {
      {nullptr, false}, {"true", true}, {"false", false}, {"\"true\"", std::nullopt},
      {"1", std::nullopt}, {"null", std::nullopt}, {"{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(absent)");
    test::TempDir dir;
    const std::filesystem::path file = PreferenceStore::fileIn(dir.path());
    std::ofstream(file) << (c.stored ? std::string("{\"") + kEncryptionEnabledPreference + "\": " + c.stored + "}"
                                     : std::string("{\"other\": true}"));
    const SynchronizationBloc sync(std::make_shared<PreferenceStore>(file));
    if (c.enabled) {
      EXPECT_EQ(sync.isEncryptionEnabled(), *c.enabled);
    } else {
      EXPECT_THROW(sync.isEncryptionEnabled(), EncryptionSettingUnreadable);
    }
  }
}

TEST(SynchronizationBlocTest, ABooleanStoredLaterIsReadAndNoStoreIsUnreadable) {
  test::TempDir dir;
  const std::filesystem::path file = PreferenceStore::fileIn(dir.path());
  std::ofstream(file) << "{\"" << kEncryptionEnabledPreference << "\": null}";
  auto preferences = std::make_shared<PreferenceStore>(file);
  const SynchronizationBloc sync(preferences);
  EXPECT_THROW(sync.isEncryptionEnabled(), EncryptionSettingUnreadable);
  runTask(preferences->setBool(kEncryptionEnabledPreference, true));
  EXPECT_TRUE(sync.isEncryptionEnabled());

  EXPECT_THROW(SynchronizationBloc(nullptr).isEncryptionEnabled(), EncryptionSettingUnreadable);
}

}  // namespace
}  // namespace qv
