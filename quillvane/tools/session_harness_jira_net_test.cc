// The session harness connects a Jira account through a real session: the
// desktop's default browser (a script) answers the stand-in's consent page
// and the loopback receiver completes the sign-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SessionHarnessJira, ConnectsTheFakeAccountAndKeepsOnlyItsTokenEntry) {
  qv::test::TempDir dir;
  ProcessSpec spec{qv::testing::buildDirectory().string() + "/tools/session_harness"};
  spec.argv.insert(spec.argv.end(), {"--data-root", dir.path().string(), "--fake-jira", "--jira", "connect"});
  spec.timeout = Duration(std::chrono::minutes(2));
  const ProcessResult run = runTask(runProcess(std::move(spec)));

  ASSERT_EQ(run.exit.exitCode, 0) << run.standardOutput << run.standardError;
  EXPECT_THAT(run.standardOutput, HasSubstr("jira connected identity=dev@example.test sites=1\n"));
  EXPECT_THAT(run.standardOutput, HasSubstr("jira token-entry dev@example.test\n"));
  EXPECT_THAT(run.standardOutput, Not(HasSubstr("jira token-entry oauth_")));
}

TEST(SessionHarnessJira, LoadsTheProjectsAndOffersTheIssuesToTheCompletion) {
  qv::test::TempDir dir;
  ProcessSpec spec{qv::testing::buildDirectory().string() + "/tools/session_harness"};
  spec.argv.insert(spec.argv.end(),
                   {"--data-root", dir.path().string(), "--fake-jira", "--jira", "connect", "projects", "issues"});
  spec.timeout = Duration(std::chrono::minutes(2));
  const ProcessResult run = runTask(runProcess(std::move(spec)));

  ASSERT_EQ(run.exit.exitCode, 0) << run.standardOutput << run.standardError;
  EXPECT_THAT(run.standardOutput,
              HasSubstr("jira project a1b2c3d4-0000-4000-8000-000000000001 ABC enabled=true issuetypes=1\n"));
  EXPECT_THAT(run.standardOutput, HasSubstr("completion ABC-1@Login\n"));
}

}  // namespace
}  // namespace qv
