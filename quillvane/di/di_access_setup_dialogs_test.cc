// What a session offers the sync screens and the authority notice of the
// access set-up: the data access dialogs and the finish-setup operation.
#include <gtest/gtest.h>

#include "quillvane/di/di.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/screens/encryption_settings/data_access_dialogs.h"
#include "quillvane/screens/encryption_settings/encryption_settings_actions.h"
#include "quillvane/services/access/personal_access_setup_resume_operation.h"

namespace qv {
namespace {

TEST(AccessSetupSession, ASignedInSessionOffersTheDialogsAndTheFinishSetupOperation) {
  test::DiTestWorld world;
  world.run(Di::setup());
  world.run(Di::activateAfterAuthentication(world.validToken("alice"), std::string("r1")));
  auto dialogs = Di::find<encryption_settings::EncryptionSettingsDialogs>();
  EXPECT_NE(std::dynamic_pointer_cast<encryption_settings::DataAccessDialogs>(dialogs), nullptr);
  // The data access page's device buttons find their actions.
  auto actions = Di::find<encryption_settings::EncryptionSettingsActions>();
  EXPECT_NE(std::dynamic_pointer_cast<encryption_settings::EncryptionSettingsDeviceActions>(actions), nullptr);
  auto operation = Di::find<PersonalAccessSetupResumeOperation>();
  ASSERT_NE(operation, nullptr);
  EXPECT_TRUE(static_cast<bool>(operation->resume));
  // Signed in, the session check has nothing to repair.
  EXPECT_FALSE(world.run(encryption_settings::revalidateSessionForAccessSetup()));
}

}  // namespace
}  // namespace qv
