#include "tracking_contracts/capture_paths.h"

#include <gtest/gtest.h>

#include "tracking_contracts/screenshot_cache_key.h"

namespace qv::tracking {
namespace {

TEST(NormalizeAbsolutePath, Table) {
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/a//b/./c/", "/a/b/c"},
      {"/", "/"},
      {"//", "/"},
      {"/a/..", "/"},
      {"/a/../..", std::nullopt},
      {"/..", std::nullopt},
      {"\\home\\u\\x", "/home/u/x"},
      {"C:\\Users\\u", std::nullopt},
      {"relative/path", std::nullopt},
      {"", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/a/.../b", "/a/.../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeAbsolutePath(c.path), c.expected) << c.path;
}

TEST(IsUnder, ContainmentTable) {
  struct Case {
    const char* child;
    const char* parent;
    bool under;
  };
  const Case cases[] = {
      {"/a/b/../c", "/a", true},
      {"/a", "/a", true},
      {"/a/", "/a", true},
      {"/a/b", "/a/", true},
      {"/ab", "/a", false},
      {"/a/../..", "/", false},
      {"/a/../..", "/a", false},
      {"a/b", "/", false},
      {"/a/b", "a", false},
      {"/a", "/", false},  // "/a" does not start with "//"
      {"/", "/", true},
      {"/a/b/../../c", "/a", false},
      {"\\a\\b", "/a", true},
      {"D:\\a\\b", "D:\\a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isUnder(c.child, c.parent), c.under) << c.child << " under " << c.parent;
}

TEST(ScreenshotCacheKey, EachPartIsMadeSafe) {
  EXPECT_EQ(screenshotCacheKeyForEvent("boot 2026 a", "linux.x11", 42, "linux.x11:focus:42"),
            "linux.x11/boot_2026_a/42-linux.x11_focus_42");
  EXPECT_EQ(screenshotCacheKeyForEvent("b", "linux.x11", 7, ".."), "linux.x11/b/7-_");
  EXPECT_EQ(screenshotCacheKeyForEvent("..", ".", 0, ""), "_/_/0-_");
  EXPECT_EQ(screenshotCacheKeyForEvent("../../etc", "a/b", 1, "x\\y"), "a_b/.._.._etc/1-x_y");
  EXPECT_EQ(screenshotCacheKeyForEvent("b", "k", -3, "e"), "k/b/-3-e");
}

TEST(ScreenshotCacheKey, RunsOfUnsafeCharactersBecomeOneUnderscore) {
  EXPECT_EQ(safeCacheKeySegment("a :/ b"), "a_b");
  EXPECT_EQ(safeCacheKeySegment("Grüße"), "Gr_e");
  EXPECT_EQ(safeCacheKeySegment("日本"), "_");
  EXPECT_EQ(safeCacheKeySegment("A-Z_a.z-09"), "A-Z_a.z-09");
  EXPECT_EQ(safeCacheKeySegment("..."), "...");
}

}  // namespace
}  // namespace qv::tracking
