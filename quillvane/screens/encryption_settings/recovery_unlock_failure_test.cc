// The sentences and categories of a failed unlock.
#include "quillvane/screens/encryption_settings/recovery_unlock_failure.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quillvane/services/access/personal_access_setup_staging_coordinator.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane_crypto/records/key_manager_errors.h"

namespace qv::encryption_settings {
namespace {

constexpr char kSession[] = "Your session was not accepted. Sign in again, then retry unlocking.";
constexpr char kUnsupported[] =
    "This server does not support the required access-recovery service. Use a compatible server before retrying.";
constexpr char kUnavailable[] =
    "The access-recovery service is unavailable right now. Check your connection and try again.";

template <class E>
std::exception_ptr errorOf(E error) {
  return std::make_exception_ptr(std::move(error));
}

TEST(RecoveryUnlockMessages, ServiceFailuresByStatus) {
  struct Case {
    std::string name;
    std::exception_ptr error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"401 answer", errorOf(ApiException(401)), kSession},
      {"403 answer", errorOf(ApiException(403, "forbidden")), kSession},
      {"404 answer", errorOf(ApiException(404)), kUnsupported},
      {"405 answer", errorOf(ApiException(405)), kUnsupported},
      {"501 answer", errorOf(ApiException(501)), kUnsupported},
      {"500 answer", errorOf(ApiException(500)), kUnavailable},
      {"authority lookup refused", errorOf(crypto::PersonalAuthorityLookupFailure(404)), kUnsupported},
      {"staging refused", errorOf(PersonalAccessSetupStagingFailure(403)), kSession},
      {"fetch text with a colon", errorOf(std::runtime_error("Failed to fetch UMK wraps: 403")), kSession},
      {"colon without a blank", errorOf(std::runtime_error("upstream:404")), kUnsupported},
      {"the word status and 501 at the end", errorOf(std::runtime_error("Server replied with status 501")),
       kUnsupported},
      {"upper-case status", errorOf(std::runtime_error("STATUS  405 (gone)")), kUnsupported},
      {"a colon and four digits", errorOf(std::runtime_error("Request failed: 4040")), kUnavailable},
      {"status without a blank", errorOf(std::runtime_error("status404")), kUnavailable},
      {"no status at all", errorOf(std::runtime_error("User not authenticated")), kUnavailable},
      {"not an exception", errorOf(42), kUnavailable},
  };
  for (const Case& c : cases) EXPECT_EQ(recoveryUnlockServiceFailureMessage(c.error), c.message) << c.name;
}

TEST(RecoveryUnlockMessages, TheFirstMatchingStatusCounts) {
  EXPECT_EQ(recoveryUnlockFailureStatus(errorOf(std::runtime_error("code: 12345, status 401"))), 401);
  EXPECT_EQ(recoveryUnlockFailureStatus(errorOf(std::runtime_error("at 10:30: 503"))), 503);
  EXPECT_EQ(recoveryUnlockFailureStatus(errorOf(std::runtime_error("nothing"))), std::nullopt);
}

TEST(RecoveryUnlockMessages, CategoryTable) {
  using Category = access::RecoveryFailureCategory;
  struct Case {
    std::string name;
    RecoveryUnlockAttempts attempts;
    Category category;
    std::string message;
  };
  const std::string server = "Server said no";
  const std::string folder = "Folder said no";
  const std::vector<Case> cases = {
      {"no source", {false, false, std::nullopt, std::nullopt, false}, Category::noSourceConfigured,
       "No access source available. Please check your internet connection or configure filesystem sync."},
      {"no source wins over messages", {false, false, server, folder, true}, Category::noSourceConfigured,
       "No access source available. Please check your internet connection or configure filesystem sync."},
      {"both failed", {true, true, server, folder, true}, Category::multipleSourcesFailed,
       "Access unlock failed from both server and filesystem. Server: Server said no. Filesystem: Folder said no"},
      {"credential rejected by the server", {true, false, server, std::nullopt, true}, Category::unlockNotConfirmed,
       server},
      {"folder only, rejected", {false, true, std::nullopt, folder, true}, Category::unlockNotConfirmed, folder},
      {"folder only, unreadable", {false, true, std::nullopt, folder, false}, Category::filesystemSourceFailed,
       folder},
      {"server error", {true, false, server, std::nullopt, false}, Category::serverSourceFailed, server},
      {"server and folder without messages", {true, true, std::nullopt, std::nullopt, false},
       Category::serverSourceFailed, "Access could not be unlocked. Check the available access source and try again."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recoveryFailureCategory(c.attempts), c.category) << c.name;
    EXPECT_EQ(recoveryUnlockFailureMessage(c.attempts), c.message) << c.name;
  }
}

}  // namespace
}  // namespace qv::encryption_settings
