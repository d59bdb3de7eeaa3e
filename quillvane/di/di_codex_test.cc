#include <gtest/gtest.h>

#include "quillvane/di/di.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/services/ai/codex/codex_app_server_service.h"
#include "quillvane/utils/app_logger.h"

namespace qv {
namespace {

// The process-wide Codex service takes the options of the first set-up
// before its first use: without them every start would be refused.
TEST(DiCodexTest, SetUpGivesTheCodexServiceTheDataFolderAndTheSessionLogger) {
  test::DiTestWorld world;
  world.run(Di::setup(DiSetupOptions{}));
  const auto& options = ai::CodexAppServerService::shared().options();
  EXPECT_EQ(options.factory.dataDirectory, world.dataRoot());
  ASSERT_TRUE(options.factory.log);
  EXPECT_EQ(options.factory.log(), Di::find<AppLogger>());
  EXPECT_NE(options.factory.log(), nullptr);
}

}  // namespace
}  // namespace qv
