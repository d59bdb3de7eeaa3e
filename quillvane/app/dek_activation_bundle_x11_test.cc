// A Personal DEK activation journaled by an earlier run, met by the real
// bundle's session start, signed in on the loopback backend: a commit the
// server already holds is settled by one read-back and the journal leaves
// the keyring; a journal that cannot be read is logged and the session
// opens all the same. The person signs in through the profile screen with
// the pointer and the keyboard (xdotool); the journal is put in the keyring
// between the two starts, as a killed process would have left it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/personal_dek_activation_contract.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::kLabel;
using test::kPushButton;
using test::kText;
using test::Node;
using test::step;
using test::X11Client;

constexpr char kEmail[] = "activation@example.test";
constexpr char kPassword[] = "pw Lineage 5";
constexpr char kDekId[] = "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a";
constexpr char kCandidateDekId[] = "c4f3b2a1-0e9d-4c8b-a7f6-e5d4c3b2a190";
constexpr char kUmkKeyId[] = "3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a98";
constexpr char kSchema[] = "app.quillvane.Tracker.secrets";
constexpr char kJournalKey[] = "personal_dek_activation_journal_v1";
constexpr char kResumeWarning[] = "[DI] Personal DEK activation could not be resumed: ";

bool keyringHolds(const std::string& key) {
  const std::string command =
      "secret-tool lookup xdg:schema " + std::string(kSchema) + " key '" + key + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

bool keyringStore(const std::string& key, const std::string& text) {
  const std::string command =
      "secret-tool store --label='Quillvane test' xdg:schema " + std::string(kSchema) + " key '" + key + "'";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  std::fwrite(text.data(), 1, text.size(), pipe);
  return pclose(pipe) == 0;
}

void keyringClear(const std::string& key) {
  std::system(("secret-tool clear xdg:schema " + std::string(kSchema) + " key '" + key + "'").c_str());
}

// The selection request an earlier run journaled for rotating to the
// candidate, with its digest.
nlohmann::ordered_json rotationSelection(const std::string& principal) {
  nlohmann::ordered_json document = {{"contract", "personal_dek_activation_transition_selection_request.v1"},
                             {"request_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                             {"canonical_principal_id", principal},
                             {"transition_mode", "ordinary_rotation"},
                             {"candidate", {{"dek_id", kCandidateDekId}}}};
  document["selection_request_digest"] = access::personalDekActivationDigest(document, "selection_request_digest");
  return document;
}

class DekActivationBundle : public ::testing::Test {
 protected:
  DekActivationBundle() : principal_("acct-" + home_.path().filename().string()), backend_(principal_) {
    test::makeSocketsFolder(home_.path());
    backend_.setExtraAccessClaims({{"sub", principal_}});
    backend_.addAccount(kEmail, kPassword, {{"id", principal_}, {"first_name", "Ada"}, {"last_name", "Lind"}});
    backend_.enablePortalKeys(principal_);
    backend_.enablePersonalAuthority(kDekId, 7);
    backend_.seedUmkWrap({{"wrap_id", "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f"},
                          {"wrap_type", "recovery"},
                          {"key_id", kUmkKeyId},
                          {"scope", "umk"},
                          {"user_id", principal_},
                          {"ciphertext", "c2VhbGVk"},
                          {"metadata", {{"alg", "aes-gcm"}, {"v", 1}}}});
    backend_.setActivePersonalDek(kDekId, 7);
    backend_.setDataAccessState("existing");
    backend_.enableSyncService();
    backend_.enableDekActivationLineage();
  }
  ~DekActivationBundle() override {
    if (!journalKey_.empty()) keyringClear(journalKey_);
  }
  void SetUp() override { copyBundle(); }

  void copyBundle() {
    program_ = test::copyBundleConfigured(home_.path(),
                                          [&](nlohmann::json& config) { test::pointAtBackend(config, backend_); });
  }

  nlohmann::json snapshot(const std::string& socket) const {
    return nlohmann::json::parse(test::inspect(home_.path() / "sockets" / socket));
  }
  fs::path logFile(const std::string& socket) const {
    return fs::path(snapshot(socket)["paths"]["database"].get<std::string>()).parent_path() / "quillvane.log";
  }

  void start(const std::string& socket) {
    bundle_ = std::make_unique<Bundle>(test::bundleEnvironment(home_.path(), socket), program_);
    ASSERT_TRUE(bundle_->waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle_->output();
    ASSERT_TRUE(test::waitForReadySnapshot(home_.path() / "sockets" / socket)) << bundle_->output();
    a11y_ = std::make_unique<Accessibility>();
    ASSERT_TRUE(a11y_->attach(bundle_->pid())) << "the bundle never joined the accessibility bus";
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(*a11y_));
    window_ = x11_.waitForWindow(bundle_->pid());
    ASSERT_NE(window_, static_cast<Window>(None));
  }

  // From the signed-out tracker through the profile screen's sign-in to the
  // account's tracker; then the bundle is closed, leaving the profile
  // signed in for the next start. Gives the profile's journal key.
  void signInOnce() {
    ASSERT_NO_FATAL_FAILURE(start("first.sock"));
    Accessibility& a11y = *a11y_;
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Profile"));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Signed out")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Sign in"));
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "Email", kEmail));
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, test::kPasswordText, "Password", kPassword));
    std::optional<Node> password = a11y.waitFor(test::kPasswordText, "Password");
    ASSERT_TRUE(password) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::pressOn(a11y, *password, "Return"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Settings")) << "the account's tracker does not open in\n"
                                                       << a11y.describe();
    ASSERT_TRUE(step("the session is signed in",
                     [&] { return snapshot("first.sock")["session"].value("authenticated", false); }));
    profileId_ = snapshot("first.sock")["profile"]["id"].get<std::string>();
    journalKey_ = "profile/" + profileId_ + "/" + kJournalKey;
    test::closeBundle(x11_, *bundle_);
  }

  // The second start opens the signed-in account's tracker.
  void startSignedIn(const std::string& socket) {
    ASSERT_NO_FATAL_FAILURE(start(socket));
    EXPECT_EQ(snapshot(socket)["session"].value("authenticated", false), true);
    ASSERT_TRUE(a11y_->waitFor(kPushButton, "Settings")) << a11y_->describe();
  }

  test::TempDir home_;
  std::string principal_;
  test::FakeBackend backend_;
  fs::path program_;
  X11Client x11_;
  std::unique_ptr<Bundle> bundle_;
  std::unique_ptr<Accessibility> a11y_;
  Window window_ = None;
  std::string profileId_;
  std::string journalKey_;
};

TEST_F(DekActivationBundle, ACommitTheServerHoldsIsReadBackOnceAtStartAndItsJournalLeaves) {
  ASSERT_NO_FATAL_FAILURE(signInOnce());
  // The earlier run had sent its commit; the server kept it.
  const nlohmann::ordered_json selection = rotationSelection(principal_);
  const nlohmann::ordered_json committed = backend_.seedCommittedActivation(selection);
  const nlohmann::ordered_json journal = {{"contract", "personal_dek_activation_journal.v1"},
                                          {"profile_id", profileId_},
                                          {"phase", "requestPrepared"},
                                          {"selection_request", selection},
                                          {"selection_response", committed["selection_response"]},
                                          {"request", committed["request"]},
                                          {"response", nullptr}};
  ASSERT_TRUE(keyringStore(journalKey_, journal.dump()));
  ASSERT_TRUE(keyringHolds(journalKey_));

  ASSERT_NO_FATAL_FAILURE(startSignedIn("second.sock"));
  EXPECT_TRUE(step("the settled journal leaves the keyring", [&] { return !keyringHolds(journalKey_); }));
  EXPECT_EQ(backend_.countOf("GET", access::paths::kDekActivationLineage), 1u);
  EXPECT_EQ(backend_.countOf("POST", access::paths::kActivePersonalDekWrap), 0u) << "never committed again";
  EXPECT_EQ(backend_.countOf("POST", access::paths::kDekActivationSelections), 0u);
  EXPECT_EQ(backend_.activationCommits(), 1u);
  const std::string log = test::contentOf(logFile("second.sock"));
  EXPECT_EQ(log.find(kResumeWarning), std::string::npos) << log;
  test::closeBundle(x11_, *bundle_);
}

TEST_F(DekActivationBundle, AJournalThatCannotBeReadIsLoggedAndTheSessionStillOpens) {
  ASSERT_NO_FATAL_FAILURE(signInOnce());
  const nlohmann::ordered_json malformed = {{"contract", "personal_dek_activation_journal.v1"},
                                            {"profile_id", profileId_},
                                            {"phase", "requestPrepared"},
                                            {"selection_request", rotationSelection(principal_)},
                                            {"selection_response", nullptr},
                                            {"request", nullptr},
                                            {"response", nullptr}};
  ASSERT_TRUE(keyringStore(journalKey_, malformed.dump()));

  ASSERT_NO_FATAL_FAILURE(startSignedIn("broken.sock"));
  const fs::path log = logFile("broken.sock");
  EXPECT_TRUE(step("the resume's failure is logged by its type", [&] {
    return test::contentOf(log).find(std::string(kResumeWarning) + "FormatError") != std::string::npos;
  })) << test::contentOf(log);
  EXPECT_TRUE(keyringHolds(journalKey_)) << "the journal stays for a later look";
  EXPECT_EQ(backend_.countOf("GET", access::paths::kDekActivationLineage), 0u);
  // The tracker answers the pointer: the session is usable.
  ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y_, kPushButton, "Settings"));
  ASSERT_TRUE(a11y_->waitFor(kPushButton, "Profile")) << a11y_->describe();
  test::closeBundle(x11_, *bundle_);
}

}  // namespace
}  // namespace qv
