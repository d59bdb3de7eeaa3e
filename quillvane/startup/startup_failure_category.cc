#include "quillvane/startup/startup_failure_category.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/fs/file_error.h"
#include "base/time/iso8601.h"
#include "crdt/hlc.h"
#include "quillvane/config/app_config_errors.h"
#include "quillvane/config/autotracking_preset_configuration.h"
#include "quillvane/platform/platform_exception.h"
#include "quillvane/services/profile/profile_preference_errors.h"
#include "quillvane/services/secret_service/dbus_client.h"
#include "quillvane/services/secret_service/secret_service_errors.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/startup/error_match.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/sync/sync_exceptions.h"
#include "sql/parse_error.h"

namespace qv {
namespace {

using startup_detail::errorAs;
using startup_detail::errorIsAny;

bool isFormatOrParseError(const std::exception_ptr& error) {
  return errorIsAny<FormatError, nlohmann::json::parse_error, InvalidTimestampError, crdt::HlcFormatError,
                    sql::SqlParseError, schema::FormatException, schema::SyncDataFormatException,
                    crypto::FormatError, AppConfigFormatError, AutotrackingPresetFormatError,
                    ProfilePreferenceFormatError>(error);
}

bool isStateError(const std::exception_ptr& error) {
  return errorIsAny<StateError, crypto::StateError, ProfilePreferenceStateError>(error);
}

bool isFileSystemError(const std::exception_ptr& error) {
  return errorIsAny<FileError, std::filesystem::filesystem_error>(error);
}

}  // namespace

std::string_view startupFailureCategory(const std::exception_ptr& error) noexcept {
  if (isFormatOrParseError(error)) return "invalid_state";
  if (isFileSystemError(error)) return "filesystem_access";
  const auto* platform = errorAs<platform::PlatformException>(error);
  if (platform != nullptr && platform->code() == "storage_root_unavailable") return "storage_root_unavailable";
  if (errorIsAny<secret_service::LinuxSnapPasswordManagerDisconnected>(error)) return "snap_interface_disconnected";
  if (errorIsAny<secret_service::LinuxSecretServiceUnavailable>(error)) return "secret_service_unavailable";
  if (platform != nullptr) return "platform_access";
  const auto* dbus = errorAs<secret_service::DBusError>(error);
  if (dbus != nullptr && dbus->isAccessDenied()) return "access_denied";
  if (isStateError(error)) return "state_failure";
  return "initialization_failure";
}

}  // namespace qv
