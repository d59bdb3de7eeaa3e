// The readiness check against a scripted Secret Service on a message bus of
// the test's own, for the answers a real keyring does not give on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/secret_service/dbus_client.h"
#include "quillvane/services/secret_service/secret_service_errors.h"
#include "quillvane/services/secret_service/secret_service_names.h"
#include "quillvane/services/secret_service/secret_service_readiness.h"
#include "quillvane/services/secret_service/testing/private_message_bus.h"
#include "quillvane/services/secret_service/testing/scripted_secret_service.h"

namespace qv::secret_service {
namespace {

using namespace std::chrono_literals;
using testing::kScriptedCollection;
using testing::PrivateMessageBus;
using testing::ScriptedSecretService;
using Script = ScriptedSecretService::Script;

Task<void> prepareOn(std::string address, bool sandboxed, SnapCheck snapCheck, Duration timeout) {
  std::shared_ptr<DBusClient> client = co_await openBusClient(address);
  std::exception_ptr failure;
  try {
    co_await prepareLinuxSecretService(client, std::nullopt, sandboxed, std::move(snapCheck), timeout);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await client->close();
  if (failure) std::rethrow_exception(failure);
}

Task<std::optional<bool>> unknownSnapAnswer() { co_return std::nullopt; }

Variant objectPaths(std::vector<const char*> paths) {
  return Variant::adopt(g_variant_new_objv(paths.data(), static_cast<gssize>(paths.size())));
}

class ScriptedReadinessTest : public ::testing::Test {
 protected:
  void start(Script script) { service_.emplace(bus_.address(), std::move(script)); }
  void prepare(bool sandboxed = false, Duration timeout = 10s, SnapCheck snapCheck = {}) {
    runTask(prepareOn(bus_.address(), sandboxed, std::move(snapCheck), timeout));
  }
  std::exception_ptr prepareFailure(Duration timeout = 10s) {
    try {
      prepare(false, timeout);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  PrivateMessageBus bus_;
  std::optional<ScriptedSecretService> service_;
};

TEST_F(ScriptedReadinessTest, UnlockedCollectionIsUnlockedAgainWithoutAPrompt) {
  Script script;
  script.locked = false;
  start(script);
  prepare();
  const std::string owner = service_->uniqueName();
  std::vector<std::string> seen;
  for (const auto& call : service_->calls()) seen.push_back(call.member + " " + call.objectPath + " " + call.destination);
  const std::string collection = kScriptedCollection;
  // Only the first call goes to the well-known name; the exchange stays with its owner.
  EXPECT_THAT(seen, ::testing::ElementsAre("ReadAlias /org/freedesktop/secrets org.freedesktop.secrets",
                                           "ReadAlias /org/freedesktop/secrets " + owner,
                                           "Get:Locked " + collection + " ",
                                           "Unlock /org/freedesktop/secrets " + owner,
                                           "Get:Locked " + collection + " "));
}

TEST_F(ScriptedReadinessTest, LockedCollectionIsUnlockedThroughItsPrompt) {
  start(Script{});
  prepare();
  EXPECT_EQ(service_->count("Prompt"), 1u);
  EXPECT_EQ(service_->count("Dismiss"), 0u);
  EXPECT_FALSE(service_->locked());
}

TEST_F(ScriptedReadinessTest, CompletedSignalBeforeThePromptReplyIsNotMissed) {
  Script script;
  script.completeBeforePromptReply = true;
  start(script);
  prepare();
  EXPECT_FALSE(service_->locked());
}

TEST_F(ScriptedReadinessTest, PromptResultMayBeASingleObjectPath) {
  Script script;
  script.promptResult = Variant::adopt(g_variant_new_object_path(kScriptedCollection));
  start(script);
  prepare();
}

struct FailureCase {
  std::string name;
  std::function<void(Script&)> configure;
  std::function<bool(const std::exception_ptr&)> isExpectedType;
  std::string what;
};

void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

template <class E>
bool isA(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string whatOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "(not a std::exception)";
  }
}

class ScriptedFailureTable : public ScriptedReadinessTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ScriptedFailureTable, EndsWithTheOutcome) {
  Script script;
  GetParam().configure(script);
  start(script);
  std::exception_ptr failure = prepareFailure();
  ASSERT_TRUE(failure) << "the check succeeded";
  EXPECT_TRUE(GetParam().isExpectedType(failure)) << whatOf(failure);
  EXPECT_EQ(whatOf(failure), GetParam().what);
  // A prompt that completed, dismissed or not, is never dismissed again.
  EXPECT_EQ(service_->count("Dismiss"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Readiness, ScriptedFailureTable,
    ::testing::Values(
        FailureCase{"MissingDefaultCollection", [](Script& s) { s.defaultAlias = kNoObject; },
                    isA<LinuxSecretServiceSetupException>, "The desktop keyring has no default collection."},
        FailureCase{"DismissedPrompt", [](Script& s) { s.promptDismissed = true; },
                    isA<LinuxSecretServiceUnlockCancelled>, "The desktop keyring unlock prompt was dismissed."},
        FailureCase{"StillLockedAfterThePrompt", [](Script& s) { s.promptUnlocks = false; },
                    isA<LinuxSecretServiceSetupException>, "The desktop keyring stayed locked."},
        FailureCase{"PromptResultOfAnotherType",
                    [](Script& s) { s.promptResult = Variant::adopt(g_variant_new_string("unlocked")); },
                    isA<LinuxSecretServiceProtocolException>,
                    "LinuxSecretServiceProtocolException: Unlock prompt returned an invalid result type."},
        FailureCase{"PromptResultWithoutTheCollection",
                    [](Script& s) { s.promptResult = objectPaths({"/org/freedesktop/secrets/collection/other"}); },
                    isA<LinuxSecretServiceProtocolException>,
                    "LinuxSecretServiceProtocolException: Unlock prompt did not identify the requested collection."},
        FailureCase{"UnlockWithoutPromptOrCollection",
                    [](Script& s) {
                      s.unlockReply = Variant::adopt(g_variant_new("(@aoo)", objectPaths({}).get(), kNoObject));
                    },
                    isA<LinuxSecretServiceProtocolException>,
                    "LinuxSecretServiceProtocolException: Unlock did not identify the requested collection."},
        FailureCase{"ServiceVanishesMidExchange", [](Script& s) { s.vanishOnFirstReadAlias = true; },
                    isA<LinuxSecretServiceProtocolException>,
                    "LinuxSecretServiceProtocolException: Secret Service disappeared before the unlock exchange."}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(ScriptedReadinessTest, PromptLeftOpenUntilTheBudgetEndsIsDismissed) {
  Script script;
  script.promptStalls = true;
  start(script);
  // Long enough for the exchange before the prompt on a loaded machine.
  std::exception_ptr failure = prepareFailure(2s);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(isA<ReadinessTimeoutError>(failure));
  EXPECT_EQ(whatOf(failure), "Desktop keyring unlock did not finish.");
  ASSERT_EQ(service_->count("Dismiss"), 1u);
  const auto& dismiss = service_->calls().back();
  EXPECT_EQ(dismiss.member, "Dismiss");
  EXPECT_EQ(dismiss.objectPath, testing::kScriptedPrompt);
  EXPECT_EQ(dismiss.destination, service_->uniqueName());
}

TEST_F(ScriptedReadinessTest, NoStartableProviderIsUnavailable) {
  EXPECT_THROW(prepare(), LinuxSecretServiceUnavailable);
}

TEST_F(ScriptedReadinessTest, SandboxWithPortalVersionOneNeedsNoSecretService) {
  Script script;
  script.ownSecretService = false;
  script.portalVersion = Variant::adopt(g_variant_new_uint32(1));
  start(script);
  prepare(true);
  ASSERT_EQ(service_->calls().size(), 1u);
  EXPECT_EQ(service_->calls().front().member, "Get:version");
}

TEST_F(ScriptedReadinessTest, PortalOfAnotherVersionOrTypeLeavesTheSecretServiceInCharge) {
  for (GVariant* version : {g_variant_new_uint32(2), g_variant_new_int32(1)}) {
    Script script;
    script.locked = false;
    script.portalVersion = Variant::adopt(version);
    start(script);
    prepare(true);
    EXPECT_EQ(service_->count("Get:version"), 1u);
    EXPECT_EQ(service_->count("Unlock"), 1u);
    service_.reset();
  }
}

TEST(RefusingBusReadiness, RefusedProviderStartIsADisconnectedSnapOnlyWhenTheSnapAnswerIsUnknown) {
  PrivateMessageBus bus({.refuseServiceStart = true});
  EXPECT_THROW(runTask(prepareOn(bus.address(), true, &unknownSnapAnswer, 10s)),
               LinuxSnapPasswordManagerDisconnected);
  try {
    runTask(prepareOn(bus.address(), true, {}, 10s));
    FAIL() << "expected the bus's refusal";
  } catch (const DBusError& error) {
    EXPECT_TRUE(error.isAccessDenied()) << error.what();
  }
}

}  // namespace
}  // namespace qv::secret_service
