#include "quillvane/services/secret_service/snap_connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "testing/fakes/temp_dir.h"

namespace qv::secret_service {
namespace {

TEST(SnapIsConnectedResult, ReadsExitCodeAndStandardError) {
  struct Row {
    int exitCode;
    std::string standardError;
    std::optional<bool> expected;
  };
  const std::vector<Row> rows = {
      {0, "", true},
      {0, "warning: something\n", true},
      {1, "", false},
      {1, " \n\t", false},
      {1, "error: cannot use snapctl outside a snap\n", std::nullopt},
      {2, "", std::nullopt},
      {127, "", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(snapIsConnectedResult(row.exitCode, row.standardError), row.expected)
        << row.exitCode << " '" << row.standardError << "'";
  }
}

// A stand-in snapctl: a shell script that records its arguments and then
// behaves as told.
class SnapctlTest : public ::testing::Test {
 protected:
  std::string script(const std::string& behaviour) {
    const std::string path = directory_.file("snapctl").string();
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > '" << directory_.file("arguments").string() << "'\n"
                        << behaviour << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string recordedArguments() {
    std::ifstream in(directory_.file("arguments"));
    std::string line;
    std::getline(in, line);
    return line;
  }

  qv::test::TempDir directory_;
};

TEST_F(SnapctlTest, AsksAboutThePasswordManagerInterface) {
  EXPECT_EQ(runTask(snapPasswordManagerConnected(script("exit 0"))), true);
  EXPECT_EQ(recordedArguments(), "is-connected password-manager-service");
}

TEST_F(SnapctlTest, SilentExitOneIsDisconnected) {
  EXPECT_EQ(runTask(snapPasswordManagerConnected(script("exit 1"))), false);
}

TEST_F(SnapctlTest, ExitOneWithAMessageIsUnknown) {
  EXPECT_EQ(runTask(snapPasswordManagerConnected(script("echo 'error: no context' >&2; exit 1"))), std::nullopt);
}

TEST_F(SnapctlTest, ChildEndedBySignalIsUnknown) {
  EXPECT_EQ(runTask(snapPasswordManagerConnected(script("kill -9 $$"))), std::nullopt);
}

TEST_F(SnapctlTest, MissingProgramIsUnknown) {
  EXPECT_EQ(runTask(snapPasswordManagerConnected(directory_.file("absent").string())), std::nullopt);
}

}  // namespace
}  // namespace qv::secret_service
