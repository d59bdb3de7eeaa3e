// A re-key in one harness process and the source-package attestation of the
// pending recovery in the next ones, over the session's real keyring and the
// loopback backend: the second attestation only reads the receipt back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/clock.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/tools/session_harness_test_support.h"
#include "quillvane/tools/session_keyring_cleared.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

constexpr char kPrincipal[] = "harness-user";

TEST(SessionHarnessRecoveryAttest, AttestsTheRetainedPackageOnceAndReadsItBackAfter) {
  qv::test::SessionKeyringCleared keyring;
  qv::test::TempDir dir;
  qv::test::FakeBackend fake(kPrincipal, SystemClock::instance().now().seconds());
  qv::test::prepareHarnessAccount(fake, kPrincipal);
  fake.enableSourceAuthorityEnrollment(kPrincipal, "virgin_bootstrap");
  fake.enableSourcePackageAttestation(kPrincipal);
  const auto run = [&](std::vector<std::string> arguments) {
    return qv::test::runSignedInHarness(dir.path(), fake.baseUrl(), std::move(arguments));
  };

  // The source key pair reaches the server with the enrollment.
  const ProcessResult enrolled = run({"--seed-personal-access", "--enroll", "virgin"});
  ASSERT_EQ(enrolled.exit.exitCode, 0) << enrolled.standardOutput << enrolled.standardError;
  ASSERT_EQ(fake.storedUmkKeypairs().size(), 1u);
  const ProcessResult rekeyed = run({"--http-sync", "--rekey"});
  ASSERT_EQ(rekeyed.exit.exitCode, 0) << rekeyed.standardOutput << rekeyed.standardError;
  ASSERT_EQ(qv::test::linesStarting(rekeyed.standardOutput, "hold state=").size(), 1u) << rekeyed.standardOutput;

  const ProcessResult attested = run({"--recovery-attest"});
  ASSERT_EQ(attested.exit.exitCode, 0) << attested.standardOutput << attested.standardError;
  EXPECT_EQ(qv::test::linesStarting(attested.standardOutput, "attestation "),
            std::vector<std::string>{"attestation status=receiptVerified"})
      << attested.standardOutput;
  EXPECT_EQ(fake.countOf("POST", access::paths::kSourcePackageAttestationChallenges), 1u);
  EXPECT_EQ(fake.countOf("POST", access::paths::kSourcePackageAttestationCommits), 1u);
  EXPECT_EQ(fake.countOf("GET", access::paths::kSourcePackageAttestations), 1u);

  const ProcessResult again = run({"--recovery-attest"});
  ASSERT_EQ(again.exit.exitCode, 0) << again.standardOutput << again.standardError;
  EXPECT_EQ(qv::test::linesStarting(again.standardOutput, "attestation "),
            std::vector<std::string>{"attestation status=receiptVerified"})
      << again.standardOutput;
  EXPECT_EQ(fake.countOf("POST", access::paths::kSourcePackageAttestationChallenges), 1u) << "no new challenge";
  EXPECT_EQ(fake.countOf("POST", access::paths::kSourcePackageAttestationCommits), 1u) << "no new commit";
  EXPECT_EQ(fake.countOf("GET", access::paths::kSourcePackageAttestations), 2u) << "one more read-back";
}

}  // namespace
}  // namespace qv
