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

const LoaderTablePages* tableOf(const std::vector<LoaderTablePages>& tables, const std::string& name,
                               const std::string& kind = "relocations") {
  for (const LoaderTablePages& table : tables) {
    if (table.object.find(name) != std::string::npos && table.table == kind) return &table;
  }
  return nullptr;
}

TEST(LoaderTables, FindsTheTablesOfLoadedLibrariesAsWholePages) {
  const std::vector<LoaderTablePages> tables = loaderTablePages();
  for (const char* kind : {"relocations", ".dynsym", ".dynstr"}) {
    EXPECT_NE(tableOf(tables, "libstdc++", kind), nullptr) << kind;
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (const LoaderTablePages& table : tables) {
    EXPECT_LT(table.begin, table.end) << table.object;
    EXPECT_EQ(table.begin % page, 0u) << table.object;
    EXPECT_EQ(table.end % page, 0u) << table.object;
  }
}

// Released pages leave the process's memory; read again they come back from
// the file as they were, and the library they belong to keeps working.
TEST(LoaderTables, ReleasedPagesLeaveMemoryAndReadBackUnchanged) {
  const std::vector<LoaderTablePages> tables = loaderTablePages();
  const LoaderTablePages* cxx = tableOf(tables, "libstdc++");
  ASSERT_NE(cxx, nullptr);
  const std::size_t size = cxx->end - cxx->begin;
  std::vector<unsigned char> before(size);
  std::memcpy(before.data(), reinterpret_cast<const void*>(cxx->begin), size);
  ASSERT_TRUE(mapped(cxx->begin));

  std::size_t total = 0;
  for (const LoaderTablePages& table : tables) total += table.end - table.begin;
  EXPECT_EQ(releaseLoaderTables(), total);
  EXPECT_FALSE(mapped(cxx->begin));
  EXPECT_FALSE(mapped(cxx->end - 1));

  EXPECT_EQ(std::memcmp(before.data(), reinterpret_cast<const void*>(cxx->begin), size), 0);
  // Names are looked up in the released symbol tables as before.
  EXPECT_NE(dlsym(RTLD_DEFAULT, "strlen"), nullptr);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "no_such_symbol_anywhere"), nullptr);
  std::string grown = "relocated";
  for (int i = 0; i < 10; ++i) grown += std::to_string(i);
  EXPECT_EQ(grown, "relocated0123456789");
}

// A library loaded after a release is bound by the loader as usual, and its
// own table is released by the next call while the library keeps working.
TEST(LoaderTables, LibrariesLoadedAfterAReleaseAreBoundAndReleasable) {
  releaseLoaderTables();
  void* library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) GTEST_SKIP() << "no SQLite library here: " << dlerror();
  using Version = const char* (*)();
  using Complete = int (*)(const char*);
  auto version = reinterpret_cast<Version>(dlsym(library, "sqlite3_libversion"));
  auto complete = reinterpret_cast<Complete>(dlsym(library, "sqlite3_complete"));
  ASSERT_NE(version, nullptr);
  ASSERT_NE(complete, nullptr);
  const std::string before = version();
  const LoaderTablePages* sqlite = nullptr;
  const std::vector<LoaderTablePages> tables = loaderTablePages();
  sqlite = tableOf(tables, "libsqlite3");
  ASSERT_NE(sqlite, nullptr);
  EXPECT_TRUE(mapped(sqlite->begin));
  releaseLoaderTables();
  EXPECT_FALSE(mapped(sqlite->begin));
  EXPECT_EQ(version(), before);
  EXPECT_EQ(dlsym(library, "sqlite3_libversion"), reinterpret_cast<void*>(version));
  EXPECT_EQ(complete("SELECT 1;"), 1);
  EXPECT_EQ(complete("SELECT 'open"), 0);
}

}  // namespace
}  // namespace qv
