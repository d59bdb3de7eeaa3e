#include "testing/fakes/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "testing/fakes/test_secrets.h"

namespace qv::test {
namespace {

// Fails the running test for every test secret found in a log file below `root`.
void checkLogsHoldNoSecrets(const std::filesystem::path& root) {
  std::error_code error;
  const auto options = std::filesystem::directory_options::skip_permission_denied;
  for (std::filesystem::recursive_directory_iterator entry(root, options, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code ignored;
    if (!entry->is_regular_file(ignored) || entry->path().extension() != ".log") continue;
    std::ifstream in(entry->path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::string_view secret : kTestSecrets) {
      if (text.find(secret) != std::string::npos) {
        ADD_FAILURE() << "The log file " << entry->path() << " holds the test secret \"" << secret << "\"";
      }
    }
  }
}

}  // namespace

bool holdsTestSecret(std::string_view text) {
  for (std::string_view secret : kTestSecrets) {
    if (text.find(secret) != std::string_view::npos) return true;
  }
  return false;
}

TempDir::TempDir() {
  const std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
  // The random part may spell a secret ("eyJ"), and every log line that
  // names the folder would then fail the test: such a name is not kept.
  for (;;) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    if (!holdsTestSecret(name.data())) {
      path_ = name.data();
      return;
    }
    ::rmdir(name.data());
  }
}

TempDir::~TempDir() {
  checkLogsHoldNoSecrets(path_);
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace qv::test
