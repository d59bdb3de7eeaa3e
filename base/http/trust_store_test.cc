// Which of libcurl's built-in authorities the system's trust uses.
#include "base/http/trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/fakes/temp_dir.h"

namespace qv::detail {
namespace {

namespace fs = std::filesystem;

TEST(SystemTrust, AHashedDirectoryStandsAloneElseBothAreKept) {
  test::TempDir dir;
  const std::string file = dir.file("bundle.crt").string();
  std::ofstream(file) << "PEM";
  const fs::path hashed = dir.file("hashed");
  const fs::path plain = dir.file("plain");
  const fs::path misnamed = dir.file("misnamed");
  for (const fs::path& folder : {hashed, plain, misnamed}) fs::create_directories(folder);
  std::ofstream(plain / "authority.pem") << "PEM";
  fs::create_symlink(plain / "authority.pem", hashed / "5ed36f99.0");
  // Near misses of the hash name, and a folder or dangling link under one.
  for (const char* name : {"5ed36f99.pem", "5ED36F99.0", "5ed36f9.0", "5ed36f99.", "5ed36f99.0x"}) {
    std::ofstream(misnamed / name) << "PEM";
  }
  fs::create_directory(misnamed / "0a1b2c3d.0");
  fs::create_symlink(misnamed / "gone.pem", misnamed / "0a1b2c3d.1");

  struct Case {
    const char* name;
    std::string directory;
    TrustStore expected;
  };
  const Case cases[] = {
      {"hashed directory", hashed.string(), {"", hashed.string()}},
      {"directory without hash names", plain.string(), {file, plain.string()}},
      {"only near misses of a hash name", misnamed.string(), {file, misnamed.string()}},
      {"missing directory", dir.file("missing").string(), {file, dir.file("missing").string()}},
      {"no built-in directory", "", {file, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(systemTrustFrom(file, c.directory), c.expected);
  }
}

}  // namespace
}  // namespace qv::detail
