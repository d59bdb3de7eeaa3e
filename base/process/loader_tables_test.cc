#include "base/process/loader_tables.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace qv {
namespace {

// Whether the page at `address` is mapped into this process right now
// (bit 63 of its page-map entry), not merely in the page cache.
bool mapped(std::uintptr_t address) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::uint64_t entry = 0;
  const ssize_t read = ::pread(fd, &entry, sizeof entry, static_cast<off_t>(address / page * sizeof entry));
  ::close(fd);
  return read == sizeof entry && (entry >> 63) != 0;
}

const RelocationTablePages* tableOf(const std::vector<RelocationTablePages>& tables, const std::string& name) {
  for (const RelocationTablePages& table : tables) {
    if (table.object.find(name) != std::string::npos) return &table;
  }
  return nullptr;
}

TEST(LoaderTables, FindsTheTablesOfLoadedLibrariesAsWholePages) {
  const std::vector<RelocationTablePages> tables = relocationTablePages();
  const RelocationTablePages* cxx = tableOf(tables, "libstdc++");
  ASSERT_NE(cxx, nullptr);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (const RelocationTablePages& table : tables) {
    EXPECT_LT(table.begin, table.end) << table.object;
    EXPECT_EQ(table.begin % page, 0u) << table.object;
    EXPECT_EQ(table.end % page, 0u) << table.object;
  }
}

// Released pages leave the process's memory; read again they come back from
// the file as they were, and the library they belong to keeps working.
TEST(LoaderTables, ReleasedPagesLeaveMemoryAndReadBackUnchanged) {
  const std::vector<RelocationTablePages> tables = relocationTablePages();
  const RelocationTablePages* cxx = tableOf(tables, "libstdc++");
  ASSERT_NE(cxx, nullptr);
  const std::size_t size = cxx->end - cxx->begin;
  std::vector<unsigned char> before(size);
  std::memcpy(before.data(), reinterpret_cast<const void*>(cxx->begin), size);
  ASSERT_TRUE(mapped(cxx->begin));

  std::size_t total = 0;
  for (const RelocationTablePages& table : tables) total += table.end - table.begin;
  EXPECT_EQ(releaseRelocationTables(), total);
  EXPECT_FALSE(mapped(cxx->begin));
  EXPECT_FALSE(mapped(cxx->end - 1));

  EXPECT_EQ(std::memcmp(before.data(), reinterpret_cast<const void*>(cxx->begin), size), 0);
  std::string grown = "relocated";
  for (int i = 0; i < 10; ++i) grown += std::to_string(i);
  EXPECT_EQ(grown, "relocated0123456789");
}

// A library loaded after a release is bound by the loader as usual, and its
// own table is released by the next call while the library keeps working.
TEST(LoaderTables, LibrariesLoadedAfterAReleaseAreBoundAndReleasable) {
  releaseRelocationTables();
  void* library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) GTEST_SKIP() << "no SQLite library here: " << dlerror();
  using Version = const char* (*)();
  using Complete = int (*)(const char*);
  auto version = reinterpret_cast<Version>(dlsym(library, "sqlite3_libversion"));
  auto complete = reinterpret_cast<Complete>(dlsym(library, "sqlite3_complete"));
  ASSERT_NE(version, nullptr);
  ASSERT_NE(complete, nullptr);
  const std::string before = version();
  const RelocationTablePages* sqlite = nullptr;
  const std::vector<RelocationTablePages> tables = relocationTablePages();
  sqlite = tableOf(tables, "libsqlite3");
  ASSERT_NE(sqlite, nullptr);
  EXPECT_TRUE(mapped(sqlite->begin));
  releaseRelocationTables();
  EXPECT_FALSE(mapped(sqlite->begin));
  EXPECT_EQ(version(), before);
  EXPECT_EQ(complete("SELECT 1;"), 1);
  EXPECT_EQ(complete("SELECT 'open"), 0);
}

}  // namespace
}  // namespace qv
