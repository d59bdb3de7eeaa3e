#include "quillvane/startup/startup_failure_detail.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/fs/file_error.h"
#include "quillvane/platform/platform_exception.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/startup/startup_error_text.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

template <class E>
std::exception_ptr errorOf(E error) {
  return std::make_exception_ptr(std::move(error));
}

class StartupFailureDetailTest : public ::testing::Test {
 protected:
  fs::path root() const { return temp_.path() / "quillvane"; }

  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  test::TempDir temp_;
};

TEST_F(StartupFailureDetailTest, FileFailuresNameTheFolderOrFileAndTheReason) {
  fs::create_directories(root() / "profiles");
  write(root() / "shared_preferences.json", "{}");
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string detail;
  };
  const Case rows[] = {
      {"read-only folder",
       errorOf(FileError("create a temporary file for", root() / "shared_preferences.json", EROFS)),
       "Quillvane cannot write to the folder " + root().string() + " (Read-only file system)."},
      {"folder never made below a read-only one",
       errorOf(FileError("create directory", root() / "profiles" / "p_1" / "prefs", EACCES)),
       "Quillvane cannot write to the folder " + (root() / "profiles").string() + " (Permission denied)."},
      {"full disk on an existing file",
       errorOf(FileError("write", root() / "shared_preferences.json", ENOSPC)),
       "Quillvane cannot write the file " + (root() / "shared_preferences.json").string() +
           " (No space left on device)."},
      {"unreadable file", errorOf(FileError("read", root() / "shared_preferences.json", EACCES)),
       "Quillvane cannot read the file " + (root() / "shared_preferences.json").string() + " (Permission denied)."},
      {"library error of a folder",
       errorOf(fs::filesystem_error("cannot create directories", root() / "new",
                                    std::error_code(EROFS, std::generic_category()))),
       "Quillvane cannot write to the folder " + root().string() + " (Read-only file system)."},
  };
  for (const Case& row : rows) {
    EXPECT_EQ(startupFailureDetail(row.error, root()), row.detail) << row.name;
  }
}

TEST_F(StartupFailureDetailTest, ADamagedStoredFileIsFoundAndNamed) {
  struct Case {
    const char* name;
    fs::path file;
    std::string text;
    std::exception_ptr error;
  };
  const Case rows[] = {
      {"preference file", root() / "shared_preferences.json", "not json",
       errorOf(PreferenceStoreError("The preference file is not a JSON object."))},
      {"import marker", root() / ".profile-migration" / "legacy-root-import.complete", "{garbled",
       errorOf(FormatError("Invalid legacy-root import marker."))},
      {"profile state", root() / "profiles" / "p_1" / "prefs" / "state.json", "[1, 2]",
       errorOf(FormatError("Invalid profile preference snapshot."))},
  };
  for (const Case& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root());
    write(root() / "shared_preferences.json", "{}");
    write(row.file, row.text);
    EXPECT_EQ(startupFailureDetail(row.error, root()),
              "The file " + row.file.string() + " is damaged: it does not hold what Quillvane stored there.");
  }
}

TEST_F(StartupFailureDetailTest, ACorruptRegistryIsNamedAsTheKeyringItem) {
  EXPECT_EQ(startupFailureDetail(errorOf(FormatError("Invalid profile registry.")), root()),
            "The list of local profiles in your desktop keyring (quillvane_local_profile_registry_v1) is damaged: "
            "Quillvane cannot read it.");
  EXPECT_EQ(startupFailureDetail(errorOf(FormatError("Invalid profile registry mapping.")), std::nullopt),
            "The list of local profiles in your desktop keyring (quillvane_local_profile_registry_v1) is damaged: "
            "Quillvane cannot read it.");
}

TEST_F(StartupFailureDetailTest, AKeyringAnswerThatCannotBeReadIsADamagedItem) {
  EXPECT_EQ(startupFailureDetail(errorOf(platform::PlatformException(
                                     "CodecError", "[json.exception.type_error.316] invalid UTF-8 byte at index 0")),
                                 root()),
            "An item Quillvane keeps in your desktop keyring is damaged: Quillvane cannot read it.");
  EXPECT_EQ(startupFailureDetail(errorOf(platform::PlatformException("StorageError", "No such object")), root()),
            std::nullopt);
}

TEST_F(StartupFailureDetailTest, ErrorsThatNameNothingToLookAtGiveNoLine) {
  write(root() / "shared_preferences.json", "garbage");
  EXPECT_EQ(startupFailureDetail(errorOf(std::runtime_error("boom")), root()), std::nullopt)
      << "a damaged file is looked for only when the error is one of stored data";
  EXPECT_EQ(startupFailureDetail(errorOf(StateError("Default local profile does not exist.")), root()), std::nullopt);
  EXPECT_EQ(startupFailureDetail(errorOf(FormatError("Invalid legacy-root import marker.")), std::nullopt),
            std::nullopt);
  EXPECT_EQ(startupFailureDetail(nullptr, root()), std::nullopt);
}

TEST(RedactedErrorTextTest, KeepsReasonsAndPathsAndHidesSecrets) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string text;
  };
  const Case rows[] = {
      {"file error", errorOf(FileError("write", "/home/a/.config/quillvane/x.json", ENOSPC)),
       "Could not write \"/home/a/.config/quillvane/x.json\": No space left on device"},
      {"library file error keeps its reason",
       errorOf(fs::filesystem_error("cannot create directories", "/home/a/.config",
                                    std::error_code(EROFS, std::generic_category()))),
       "Read-only file system \"/home/a/.config\""},
      {"secret", errorOf(std::runtime_error("refused token=abc123")), "refused token=[redacted]"},
      {"two lines become one", errorOf(std::runtime_error("first\nsecond\rthird")), "first second third"},
  };
  for (const Case& row : rows) {
    EXPECT_EQ(redactedErrorText(row.error), row.text) << row.name;
  }
}

TEST(RedactedErrorTextTest, AParseErrorDoesNotQuoteTheInput) {
  std::exception_ptr error;
  try {
    [[maybe_unused]] const nlohmann::json parsed = nlohmann::json::parse(R"({"a": s3cr3tvalue})");
  } catch (...) {
    error = std::current_exception();
  }
  const std::string text = redactedErrorText(error);
  EXPECT_NE(text.find("last read: [redacted]"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv
