// The harness's access reconciliation in real child processes, with the
// keys in the session's real keyring and the loopback fake backend: a
// profile whose private Epochs sit under a Personal DEK the account never
// received is planned at the next start-up and reprotected by --reconcile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "quillvane/tools/session_harness_test_support.h"
#include "quillvane/tools/session_keyring_cleared.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

constexpr char kPrincipal[] = "harness-user";

class SessionHarnessReconciliation : public ::testing::Test {
 protected:
  SessionHarnessReconciliation() {
    fake_.answerRefreshWith(qv::test::FakeBackend::RefreshAnswer::rotate);
    fake_.enablePortalKeys(kPrincipal);
    fake_.enablePersonalAuthority("9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a");
    fake_.setDataAccessState("not_set_up");
  }

  ProcessResult runHarness(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {"--data-root", dir_.path().string(), "--backend-base-url", fake_.baseUrl(),
                                     "--remembered-session", "--device-keyring"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return qv::test::runSessionHarness(std::move(argv));
  }

  // Every log file under the data root, one after another.
  std::string logs() const {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (entry.path().filename() != "quillvane.log") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }

  qv::test::SessionKeyringCleared keyring_;
  qv::test::TempDir dir_;
  qv::test::FakeBackend fake_{kPrincipal, SystemClock::instance().now().seconds()};
};

TEST_F(SessionHarnessReconciliation, LocalOnlyEpochsArePlannedAtStartUpAndReprotectedByAResume) {
  const ProcessResult seeded = runHarness({"--http-sync", "--seed-personal-access", "--seed-local-only-epochs", "3", "--reconcile"});
  ASSERT_EQ(seeded.exit.exitCode, 0) << seeded.standardOutput << seeded.standardError;
  ASSERT_EQ(qv::test::linesStarting(seeded.standardOutput, "seeded local-only ").size(), 1u) << seeded.standardOutput;
  EXPECT_EQ(qv::test::linesStarting(seeded.standardOutput, "reconciliation "),
            std::vector<std::string>{"reconciliation phase=none epochs=0"})
      << "an account without data access has nothing to reconcile\n"
      << seeded.standardOutput;

  // The account now has its own authority: its UMK and its active DEK.
  const std::vector<nlohmann::ordered_json> accountDeks = fake_.storedPersonalDekWraps();
  ASSERT_EQ(accountDeks.size(), 1u) << "only the onboarding's key was uploaded";
  fake_.setActivePersonalDek(accountDeks[0]["dek_id"].get<std::string>(), 1);
  fake_.setDataAccessState("existing");

  const ProcessResult resumed = runHarness({"--reconcile"});
  ASSERT_EQ(resumed.exit.exitCode, 0) << resumed.standardOutput << resumed.standardError;
  EXPECT_EQ(qv::test::linesStarting(resumed.standardOutput, "reconciliation "),
            std::vector<std::string>{"reconciliation phase=completed epochs=3"})
      << resumed.standardOutput << resumed.standardError;
  EXPECT_EQ(fake_.storedPersonalDekWraps().size(), 1u) << "the local-only key is never uploaded";
  EXPECT_NE(logs().find("[PERSONAL ACCESS RECONCILIATION] Reprotection planned: epochs=3 keys=1"), std::string::npos)
      << "the start-up inspection planned it\n"
      << logs();

  const ProcessResult again = runHarness({"--reconcile"});
  ASSERT_EQ(again.exit.exitCode, 0) << again.standardOutput << again.standardError;
  EXPECT_EQ(qv::test::linesStarting(again.standardOutput, "reconciliation "),
            std::vector<std::string>{"reconciliation phase=completed epochs=3"})
      << again.standardOutput;
}

}  // namespace
}  // namespace qv
