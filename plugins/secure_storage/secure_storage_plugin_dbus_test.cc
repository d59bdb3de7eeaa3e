#include "plugins/secure_storage/secure_storage_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "plugins/secure_storage/testing/keyring_sessions.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/platform/secure_storage_client.h"
#include "testing/fakes/login_keyring.h"

namespace qv::plugins::secure_storage {
namespace {

using engine::Value;
using testing::ApplicationEnd;
using testing::PluginHarness;
using testing::openSessions;

// Against the session's real keyring. Keys carry the test's name, so tests
// sharing the keyring do not see each other's entries, and are removed after.
class SecureStoragePluginTest : public ::testing::Test {
 protected:
  std::string key(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string scoped = std::string("test/") + info->name() + "/" + name;
    written_.push_back(scoped);
    return scoped;
  }

  void write(const std::string& k, const std::string& value) {
    ASSERT_TRUE(app_.call("write", {{"key", k}, {"value", value}}).ok());
  }

  void TearDown() override {
    for (const std::string& k : written_) app_.call("delete", {{"key", k}});
  }

  PluginHarness harness_{"SecureStoragePlugin", secure_storage_plugin_register_with_registrar,
                         PluginHarness::Surface::Headless};
  ApplicationEnd app_{harness_.messenger(), "quillvane/secure_storage"};
  std::vector<std::string> written_;
};

TEST_F(SecureStoragePluginTest, WrittenValuesReadBackExactly) {
  std::vector<std::string> values = {"plain", "", "ünïcødé ✓ 日本語 🎉", std::string("nul\0inside", 10),
                                     "{\"json\": [1, 2]}\nsecond line"};
  for (size_t i = 0; i < values.size(); ++i) {
    std::string k = key("value" + std::to_string(i));
    write(k, values[i]);
    EXPECT_EQ(app_.value("read", {{"key", k}}), values[i]) << i;
  }
}

TEST_F(SecureStoragePluginTest, MissingKeyReadsAsNull) {
  EXPECT_EQ(app_.value("read", {{"key", key("never-written")}}), nullptr);
  EXPECT_EQ(app_.value("containsKey", {{"key", key("never-written")}}), false);
}

TEST_F(SecureStoragePluginTest, WriteReplacesTheValueOfItsKeyOnly) {
  std::string first = key("first");
  std::string second = key("second");
  write(first, "one");
  write(second, "two");

  write(first, "uno");

  EXPECT_EQ(app_.value("read", {{"key", first}}), "uno");
  EXPECT_EQ(app_.value("read", {{"key", second}}), "two");
}

TEST_F(SecureStoragePluginTest, DeleteRemovesOneKeyAndToleratesAMissingOne) {
  std::string gone = key("gone");
  std::string kept = key("kept");
  write(gone, "x");
  write(kept, "y");

  EXPECT_TRUE(app_.call("delete", {{"key", gone}}).ok());
  EXPECT_TRUE(app_.call("delete", {{"key", gone}}).ok()) << "deleting again is not an error";

  EXPECT_EQ(app_.value("read", {{"key", gone}}), nullptr);
  EXPECT_EQ(app_.value("containsKey", {{"key", kept}}), true);
}

TEST_F(SecureStoragePluginTest, ReadAllGivesEveryKeyOfTheSchemaOnly) {
  std::string a = key("a");
  std::string b = key("b");
  write(a, "alpha");
  write(b, "béta");
  write(a, "alpha2");
  // A secret of another application with the same attribute name.
  static const SecretSchema other = {
      "org.example.Other", SECRET_SCHEMA_NONE, {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  std::string foreign = key("foreign");
  ASSERT_TRUE(secret_password_store_sync(&other, SECRET_COLLECTION_DEFAULT, "other", "theirs", nullptr, nullptr,
                                         "key", foreign.c_str(), nullptr));

  Value all = app_.value("readAll");

  EXPECT_EQ(all.value(a, Value()), "alpha2");
  EXPECT_EQ(all.value(b, Value()), "béta");
  EXPECT_FALSE(all.contains(foreign));
  secret_password_clear_sync(&other, nullptr, nullptr, "key", foreign.c_str(), nullptr);
}

TEST_F(SecureStoragePluginTest, MalformedCallsAreRefused) {
  EXPECT_EQ(app_.call("read", {{"key", ""}}).error().code, "InvalidArgument");
  EXPECT_EQ(app_.call("write", {{"key", key("k")}}).error().code, "InvalidArgument");
  EXPECT_EQ(app_.call("write", {{"key", key("k")}, {"value", 3}}).error().code, "InvalidArgument");
  EXPECT_EQ(app_.call("deleteAll").error().code, "NotImplemented");
}

// The application's client against the real plugin and keyring.
TEST_F(SecureStoragePluginTest, TheClientRoundTripsThroughTheKeyring) {
  platform::SecureStorageClient client(harness_.messenger());
  std::string k = key("client");

  runTask(client.write(k, "välue"));
  EXPECT_EQ(runTask(client.read(k)), std::optional<std::string>("välue"));
  EXPECT_EQ(runTask(client.readAll()).at(k), "välue");
  EXPECT_TRUE(runTask(client.containsKey(k)));
  runTask(client.remove(k));
  EXPECT_EQ(runTask(client.read(k)), std::nullopt);
}

// The session's login collection locked, with the unlock prompt answered by a
// stand-in for the user; unlocked again at the end, as the session started it.
class LockedKeyringTest : public SecureStoragePluginTest {
 protected:
  void SetUp() override {
    qv::test::unlockLoginCollection();
    ASSERT_TRUE(prompter_.owned()) << "another prompter holds the name";
  }
  void TearDown() override {
    qv::test::unlockLoginCollection();
    EXPECT_FALSE(qv::test::loginCollectionLocked());
    SecureStoragePluginTest::TearDown();
  }

  std::string failureCode(const std::string& method, Value arguments) {
    engine::MethodOutcome outcome = app_.call(method, std::move(arguments));
    return outcome.ok() ? "succeeded" : outcome.error().code;
  }

  qv::test::CancellingPrompter prompter_;
};

TEST_F(LockedKeyringTest, ARefusedUnlockFailsEveryCallAndChangesNothing) {
  const std::string kept = key("kept");
  const std::string other = key("other");
  write(kept, "secret");
  write(other, "other secret");
  qv::test::lockLoginCollection();

  struct Row {
    std::string method;
    Value arguments;
  };
  const std::vector<Row> rows = {{"read", {{"key", kept}}},
                                 {"containsKey", {{"key", kept}}},
                                 {"write", {{"key", kept}, {"value", "overwritten"}}},
                                 {"write", {{"key", key("new")}, {"value", "new"}}},
                                 {"delete", {{"key", kept}}},
                                 {"readAll", Value::object()}};
  for (const Row& row : rows) EXPECT_EQ(failureCode(row.method, row.arguments), "KeyringUnlockCancelled") << row.method;
  EXPECT_EQ(prompter_.cancelled(), static_cast<int>(rows.size()));

  qv::test::unlockLoginCollection();
  EXPECT_EQ(app_.value("read", {{"key", kept}}), "secret");
  EXPECT_EQ(app_.value("readAll").value(other, Value()), "other secret");
}

// Attributes stay searchable while locked: a key never written is absent,
// and nobody is asked to unlock for it.
TEST_F(LockedKeyringTest, AKeyNeverWrittenIsAbsentWithoutAPrompt) {
  const std::string missing = key("missing");
  qv::test::lockLoginCollection();

  EXPECT_EQ(app_.value("read", {{"key", missing}}), nullptr);
  EXPECT_EQ(app_.value("containsKey", {{"key", missing}}), false);
  EXPECT_TRUE(app_.call("delete", {{"key", missing}}).ok());
  EXPECT_EQ(prompter_.cancelled(), 0);
}

// A fresh process, so libsecret holds no service yet: every session costs a
// key exchange on the loop's thread, and calls asked at once share one.
TEST(SecureStorageSessionTest, CallsAskedAtOnceShareOneSession) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int before = openSessions();
        PluginHarness harness("SecureStoragePlugin", secure_storage_plugin_register_with_registrar,
                              PluginHarness::Surface::Headless);
        ApplicationEnd app(harness.messenger(), "quillvane/secure_storage");
        std::vector<ApplicationEnd::Pending> calls;
        calls.push_back(app.start("write", {{"key", "test/session/a"}, {"value", "1"}}));
        calls.push_back(app.start("read", {{"key", "test/session/a"}}));
        calls.push_back(app.start("containsKey", {{"key", "test/session/b"}}));
        calls.push_back(app.start("readAll", Value::object()));
        bool answered = true;
        for (const auto& call : calls) answered = app.wait(call).ok() && answered;
        answered = app.call("delete", {{"key", "test/session/a"}}).ok() && answered;
        const int opened = openSessions() - before;
        std::fprintf(stderr, "answered=%d sessions=%d\n", answered ? 1 : 0, opened);
        std::_Exit(before >= 0 && answered && opened == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs in a fresh process whose Secret Service name has no provider, since
// libsecret keeps its connection to the service for the whole process.
TEST(SecureStorageWithoutServiceTest, ReportsNoSecretService) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        g_setenv("SECRET_SERVICE_BUS_NAME", "org.quillvane.NoSuchSecretService", TRUE);
        PluginHarness harness("SecureStoragePlugin", secure_storage_plugin_register_with_registrar,
                              PluginHarness::Surface::Headless);
        ApplicationEnd app(harness.messenger(), "quillvane/secure_storage");
        engine::MethodOutcome read = app.call("read", {{"key", "k"}});
        engine::MethodOutcome write = app.call("write", {{"key", "k"}, {"value", "v"}});
        bool reported = !read.ok() && read.error().code == "NoSecretService" && !write.ok() &&
                        write.error().code == "NoSecretService";
        std::exit(reported ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::plugins::secure_storage
