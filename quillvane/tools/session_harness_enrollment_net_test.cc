// The harness's source authority enrollment in a real child process over
// the loopback fake backend: a virgin account's first session uploads the
// UMK key pair and ends enrolled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/clock.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/tools/session_harness_test_support.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

constexpr char kPrincipal[] = "harness-user";

class SessionHarnessEnrollment : public ::testing::Test {
 protected:
  SessionHarnessEnrollment() {
    fake_.answerRefreshWith(qv::test::FakeBackend::RefreshAnswer::rotate);
    fake_.enablePortalKeys(kPrincipal);
    // The start-up authority gate asks the account's data-access state.
    fake_.enablePersonalAuthority("9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a");
    fake_.setDataAccessState("not_set_up");
    fake_.enableSourceAuthorityEnrollment(kPrincipal, "virgin_bootstrap");
  }

  ProcessResult runHarness(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {"--data-root", dir_.path().string(), "--backend-base-url", fake_.baseUrl(),
                                     "--remembered-session"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return qv::test::runSessionHarness(std::move(argv));
  }

  qv::test::TempDir dir_;
  qv::test::FakeBackend fake_{kPrincipal, SystemClock::instance().now().seconds()};
};

TEST_F(SessionHarnessEnrollment, AVirginRunUploadsTheKeypairAndEnrolls) {
  const ProcessResult run = runHarness({"--seed-personal-access", "--enroll", "virgin"});
  ASSERT_EQ(run.exit.exitCode, 0) << run.standardOutput << run.standardError;
  EXPECT_EQ(qv::test::linesStarting(run.standardOutput, "enrollment "),
            std::vector<std::string>{"enrollment status=enrolled attempted=true"})
      << run.standardOutput;
  const std::vector<nlohmann::ordered_json> keypairs = fake_.storedUmkKeypairs();
  ASSERT_EQ(keypairs.size(), 1u);
  EXPECT_EQ(keypairs[0]["user_id"], kPrincipal);
  const auto enrolled = fake_.enrolledStatus();
  ASSERT_TRUE(enrolled.has_value());
  const nlohmann::ordered_json& anchor = (*enrolled)["anchor"];
  EXPECT_EQ(anchor["source_public_key_record_id"], keypairs[0]["id"]);
  EXPECT_EQ(anchor["source_umk_key_id"], keypairs[0]["umk_key_id"]);
  EXPECT_EQ((*enrolled)["receipt"]["authority_establishment_mode"], "virgin_bootstrap");
  EXPECT_EQ(fake_.countOf("GET", access::paths::kSourceAuthorityEnrollment), 2u) << "status, then read-back";

  // The next session finds the account enrolled and sends nothing new.
  const ProcessResult again = runHarness({"--enroll", "automatic"});
  ASSERT_EQ(again.exit.exitCode, 0) << again.standardOutput << again.standardError;
  EXPECT_EQ(qv::test::linesStarting(again.standardOutput, "enrollment "),
            std::vector<std::string>{"enrollment status=enrolled attempted=false"})
      << again.standardOutput;
  EXPECT_EQ(fake_.countOf("POST", access::paths::kSourceAuthorityEnrollmentCommits), 1u);
}

}  // namespace
}  // namespace qv
