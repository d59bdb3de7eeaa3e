#include "quillvane/startup/startup_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/errors.h"
#include "base/fs/file_error.h"
#include "base/process/process_spec.h"
#include "quillvane/config/app_config_errors.h"
#include "quillvane/platform/platform_exception.h"
#include "quillvane/services/profile/data_root_lock.h"
#include "quillvane/services/profile/profile_preference_errors.h"
#include "quillvane/services/secret_service/dbus_client.h"
#include "quillvane/services/secret_service/secret_service_errors.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/startup/startup_failure_category.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv {
namespace {

using namespace secret_service;
using platform::PlatformException;

template <class E>
std::exception_ptr error(E value) {
  return std::make_exception_ptr(std::move(value));
}

std::exception_ptr jsonParseError() {
  try {
    nlohmann::json unused = nlohmann::json::parse("{");
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::exception_ptr platformError(std::string code, engine::Value details = nullptr) {
  return error(PlatformException(std::move(code), "message", std::move(details)));
}

std::exception_ptr fileError(const std::string& path, int number) { return error(FileError("open", path, number)); }

struct StartupFailureCase {
  std::string name;
  std::function<std::exception_ptr()> make;
  std::string expected;
};

void PrintTo(const StartupFailureCase& row, std::ostream* out) { *out << row.name; }

std::string caseName(const ::testing::TestParamInfo<StartupFailureCase>& info) { return info.param.name; }

class CategoryTable : public ::testing::TestWithParam<StartupFailureCase> {};

TEST_P(CategoryTable, GivesTheCategory) { EXPECT_EQ(startupFailureCategory(GetParam().make()), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    StartupFailureCategory, CategoryTable,
    ::testing::Values(
        StartupFailureCase{"JsonParseError", jsonParseError, "invalid_state"},
        StartupFailureCase{"FormatError", [] { return error(FormatError("Invalid profile preference snapshot.")); },
             "invalid_state"},
        StartupFailureCase{"DecoderFormatException", [] { return error(schema::FormatException("Invalid UTF-8")); },
             "invalid_state"},
        StartupFailureCase{"CryptoFormatError", [] { return error(crypto::FormatError("Ciphertext too short")); }, "invalid_state"},
        StartupFailureCase{"ConfigFormatError", [] { return error(AppConfigFormatError("not JSON")); }, "invalid_state"},
        StartupFailureCase{"FileNotFound", [] { return fileError("/data/registry.json", ENOENT); }, "filesystem_access"},
        StartupFailureCase{"FileAccessDenied", [] { return fileError("/data/registry.json", EACCES); }, "filesystem_access"},
        StartupFailureCase{"StdFilesystemError",
             [] {
               return error(std::filesystem::filesystem_error(
                   "exists", "/data", std::make_error_code(std::errc::file_exists)));
             },
             "filesystem_access"},
        StartupFailureCase{"StorageRootUnavailable", [] { return platformError("storage_root_unavailable"); },
             "storage_root_unavailable"},
        StartupFailureCase{"SnapDisconnected", [] { return error(LinuxSnapPasswordManagerDisconnected()); },
             "snap_interface_disconnected"},
        StartupFailureCase{"SecretServiceUnavailable", [] { return error(LinuxSecretServiceUnavailable()); },
             "secret_service_unavailable"},
        StartupFailureCase{"OtherPlatformError", [] { return platformError("KeyringLocked"); }, "platform_access"},
        StartupFailureCase{"DBusAccessDenied", [] { return error(DBusError(kErrorAccessDenied, "Rejected send message")); },
             "access_denied"},
        StartupFailureCase{"OtherDBusError", [] { return error(DBusError(kErrorServiceUnknown, "No such name")); },
             "initialization_failure"},
        StartupFailureCase{"StateError", [] { return error(StateError("Cannot activate an unregistered local profile.")); },
             "state_failure"},
        StartupFailureCase{"ActiveProfileChanged", [] { return error(ProfilePreferenceStateError("The active profile changed.")); },
             "state_failure"},
        StartupFailureCase{"CryptoStateError", [] { return error(crypto::StateError("Personal setup import requires exact key binding.")); },
             "state_failure"},
        StartupFailureCase{"UnlockCancelled", [] { return error(LinuxSecretServiceUnlockCancelled()); },
             "initialization_failure"},
        StartupFailureCase{"PlainRuntimeError", [] { return error(std::runtime_error("boom")); }, "initialization_failure"},
        StartupFailureCase{"NotAnException", [] { return error(42); }, "initialization_failure"},
        StartupFailureCase{"NoError", [] { return std::exception_ptr(); }, "initialization_failure"}),
    caseName);

class CredentialPhaseTable : public ::testing::TestWithParam<StartupFailureCase> {};

TEST_P(CredentialPhaseTable, ClassifiesTheError) {
  EXPECT_EQ(toString(classifyCredentialPhaseFailure(GetParam().make())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    StartupFailure, CredentialPhaseTable,
    ::testing::Values(
        StartupFailureCase{"UnlockCancelled", [] { return error(LinuxSecretServiceUnlockCancelled()); },
             "credentialStorageCancelled"},
        StartupFailureCase{"SnapDisconnected", [] { return error(LinuxSnapPasswordManagerDisconnected()); },
             "snapPasswordManagerDisconnected"},
        StartupFailureCase{"Unavailable", [] { return error(LinuxSecretServiceUnavailable()); }, "credentialStorageUnavailable"},
        StartupFailureCase{"MissingDefaultCollection",
             [] {
               return error(LinuxSecretServiceSetupException(LinuxSecretServiceSetupProblem::missingDefaultCollection));
             },
             "credentialStorageSetup"},
        StartupFailureCase{"StillLocked",
             [] { return error(LinuxSecretServiceSetupException(LinuxSecretServiceSetupProblem::locked)); },
             "credentialStorageSetup"},
        StartupFailureCase{"BudgetTimeout",
             [] { return error(ReadinessTimeoutError("Desktop keyring readiness did not finish.", std::chrono::seconds(30))); },
             "credentialStorageTimeout"},
        StartupFailureCase{"ProbeTimeout", [] { return error(TimeoutError("Credential-storage readiness did not finish in time.")); },
             "credentialStorageTimeout"},
        StartupFailureCase{"ProcessTimeout", [] { return error(ProcessTimeoutError("snapctl")); }, "credentialStorageTimeout"},
        StartupFailureCase{"PluginUnlockCancelled", [] { return platformError("KeyringUnlockCancelled"); },
             "credentialStorageCancelled"},
        StartupFailureCase{"PluginKeyringLocked", [] { return platformError("KeyringLocked"); }, "credentialStorageSetup"},
        StartupFailureCase{"KeychainInteraction", [] { return platformError("Unexpected security result code", -25308); },
             "macosLoginKeychainInteractionRequired"},
        StartupFailureCase{"KeychainOtherResult", [] { return platformError("Unexpected security result code", -25300); },
             "credentialStorage"},
        StartupFailureCase{"KeychainResultAsText", [] { return platformError("Unexpected security result code", "-25308"); },
             "credentialStorage"},
        StartupFailureCase{"PluginStorageError", [] { return platformError("StorageError"); }, "credentialStorage"},
        StartupFailureCase{"DBusError", [] { return error(DBusError(kErrorAccessDenied, "denied")); }, "credentialStorage"},
        StartupFailureCase{"ProtocolError", [] { return error(LinuxSecretServiceProtocolException("Unlock did not identify the requested collection.")); },
             "credentialStorage"},
        StartupFailureCase{"NotAnException", [] { return error(7); }, "credentialStorage"}),
    caseName);

struct SetupCase {
  std::string name;
  std::function<std::exception_ptr()> make;
  std::map<std::string, std::string, std::less<>> environment;
  std::string expected;
};

void PrintTo(const SetupCase& row, std::ostream* out) { *out << row.name; }

const std::map<std::string, std::string, std::less<>> kInsideSnap = {
    {"SNAP_NAME", "quillvane"}, {"SNAP", "/snap/quillvane/12"}, {"SNAP_REAL_HOME", "/home/ada"}};

class SetupPhaseTable : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SetupPhaseTable, ClassifiesTheError) {
  FakeEnvironment environment(GetParam().environment);
  EXPECT_EQ(toString(classifySetupPhaseFailure(GetParam().make(), environment)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    StartupFailure, SetupPhaseTable,
    ::testing::Values(
        SetupCase{"KeychainInteraction", [] { return platformError("Unexpected security result code", -25308); },
                  {}, "macosLoginKeychainInteractionRequired"},
        SetupCase{"PermissionDeniedInsideSnapRoot",
                  [] { return fileError("/home/ada/.config/quillvane/profiles/p_1/state.json", EACCES); },
                  kInsideSnap, "snapProfileAccess"},
        SetupCase{"NotPermittedOnTheRootItself", [] { return fileError("/home/ada/.config/quillvane/", EPERM); },
                  kInsideSnap, "snapProfileAccess"},
        SetupCase{"PathThatNormalisesIntoTheRoot",
                  [] { return fileError("/home/ada/tmp/../.config/quillvane/x", EACCES); }, kInsideSnap,
                  "snapProfileAccess"},
        SetupCase{"StdFilesystemErrorInsideRoot",
                  [] {
                    return error(std::filesystem::filesystem_error(
                        "open", "/home/ada/.config/quillvane/a",
                        std::make_error_code(std::errc::permission_denied)));
                  },
                  kInsideSnap, "snapProfileAccess"},
        SetupCase{"PermissionDeniedOutsideRoot", [] { return fileError("/home/ada/.config/other/x", EACCES); },
                  kInsideSnap, "initialization"},
        SetupCase{"SiblingWithTheRootAsPrefix", [] { return fileError("/home/ada/.config/quillvane2/x", EACCES); },
                  kInsideSnap, "initialization"},
        SetupCase{"PathThatNormalisesOutOfTheRoot",
                  [] { return fileError("/home/ada/.config/quillvane/../other", EACCES); }, kInsideSnap,
                  "initialization"},
        SetupCase{"RelativePath", [] { return fileError(".config/quillvane/x", EACCES); }, kInsideSnap,
                  "initialization"},
        SetupCase{"NoPath", [] { return fileError("", EACCES); }, kInsideSnap, "initialization"},
        SetupCase{"OtherErrorNumberInsideRoot", [] { return fileError("/home/ada/.config/quillvane/x", ENOENT); },
                  kInsideSnap, "initialization"},
        SetupCase{"PermissionDeniedOutsideTheSnap",
                  [] { return fileError("/home/ada/.config/quillvane/x", EACCES); }, {}, "initialization"},
        SetupCase{"EmptySnapVariable", [] { return fileError("/home/ada/.config/quillvane/x", EACCES); },
                  {{"SNAP_NAME", "quillvane"}, {"SNAP", ""}, {"SNAP_REAL_HOME", "/home/ada"}}, "initialization"},
        SetupCase{"PluginUnlockCancelled", [] { return platformError("KeyringUnlockCancelled"); }, {},
                  "credentialStorageCancelled"},
        SetupCase{"PluginKeyringLocked", [] { return platformError("KeyringLocked"); }, {}, "credentialStorageSetup"},
        SetupCase{"LibsecretError", [] { return platformError("Libsecret error"); }, {}, "credentialStorage"},
        SetupCase{"StorageError", [] { return platformError("StorageError"); }, {}, "credentialStorage"},
        SetupCase{"SecretNotFound", [] { return platformError("SecretNotFound"); }, {}, "credentialStorage"},
        SetupCase{"OtherPlatformError", [] { return platformError("TrayUnavailable"); }, {}, "initialization"},
        SetupCase{"SecretServiceUnavailable", [] { return error(LinuxSecretServiceUnavailable()); }, {},
                  "initialization"},
        SetupCase{"Timeout", [] { return error(TimeoutError()); }, {}, "initialization"},
        SetupCase{"StateError", [] { return error(StateError("incomplete session")); }, {}, "initialization"},
        SetupCase{"DataRootInUse", [] { return error(DataRootInUseError("/home/ada/.config/quillvane")); }, {},
                  "dataRootInUse"}),
    [](const ::testing::TestParamInfo<SetupCase>& info) { return info.param.name; });

TEST(SnapDetection, RecognisesOnlyTheApplicationsOwnSnap) {
  struct Row {
    std::map<std::string, std::string, std::less<>> environment;
    bool isSnap;
    std::optional<std::string> root;
  };
  const std::vector<Row> rows = {
      {kInsideSnap, true, "/home/ada/.config/quillvane"},
      {{{"SNAP_NAME", "quillvane"}, {"SNAP", "/snap/q/1"}, {"SNAP_REAL_HOME", "/home/ada/"}}, true,
       "/home/ada/.config/quillvane"},
      {{{"SNAP_NAME", "quillvane"}, {"SNAP", "/snap/q/1"}, {"SNAP_REAL_HOME", "/home/./ada/../bob"}}, true,
       "/home/bob/.config/quillvane"},
      {{{"SNAP_NAME", "quillvane"}, {"SNAP", "/snap/q/1"}, {"SNAP_REAL_HOME", "home/ada"}}, true, std::nullopt},
      {{{"SNAP_NAME", "quillvane"}, {"SNAP", "/snap/q/1"}}, true, std::nullopt},
      {{{"SNAP_NAME", "quillvane"}, {"SNAP", ""}, {"SNAP_REAL_HOME", "/home/ada"}}, false, std::nullopt},
      {{{"SNAP_NAME", "quillvane"}, {"SNAP_REAL_HOME", "/home/ada"}}, false, std::nullopt},
      {{{"SNAP_NAME", "other"}, {"SNAP", "/snap/other/3"}, {"SNAP_REAL_HOME", "/home/ada"}}, false, std::nullopt},
      {{}, false, std::nullopt},
  };
  for (const Row& row : rows) {
    FakeEnvironment environment(row.environment);
    EXPECT_EQ(isQuillvaneSnap(environment), row.isSnap);
    std::optional<std::filesystem::path> root = snapStorageRoot(environment);
    EXPECT_EQ(root.has_value(), row.root.has_value());
    if (root && row.root) {
      EXPECT_EQ(root->string(), *row.root);
    }
  }
}

}  // namespace
}  // namespace qv
