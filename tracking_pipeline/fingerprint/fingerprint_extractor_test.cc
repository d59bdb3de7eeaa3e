#include "tracking_pipeline/fingerprint/fingerprint_extractor.h"

#include <gtest/gtest.h>

#include "tracking_pipeline/fingerprint/fingerprint_packs.h"
#include "tracking_pipeline/fingerprint/fingerprint_text.h"

namespace qv::tracking {
namespace {

struct Case {
  const char* name;
  FingerprintInput input;
  std::optional<std::string> canonicalKey;
  std::string label = "";
  FingerprintSource source = FingerprintSource::url;
};

TEST(FingerprintExtractor, FirstRecognisingPackWins) {
  const std::string github = std::string(kCodeHostingHost);
  const Case cases[] = {
      {"ticket on any host with a query",
       {.appId = "firefox", .windowTitle = "Board", .url = "https://tracker.example.org/browse/QV-142?focus=1"},
       "ticket:QV-142", "QV-142", FingerprintSource::url},
      {"other host gives the domain", {.url = "https://docs.example.org/guide/intro"}, "domain:docs.example.org",
       "docs.example.org", FingerprintSource::url},
      {"mixed-case host with www", {.url = "HTTPS://WWW.Example.ORG/a"}, "domain:example.org", "example.org",
       FingerprintSource::url},
      {"pull request of a .git repository", {.url = "https://" + github + "/Acme/Quill.Vane.git/pull/17/files"},
       "repo:quill.vane", "Acme/Quill.Vane.git pull #17", FingerprintSource::url},
      {"issues without an item", {.url = "https://www." + github + "/acme/tools/issues"}, "repo:tools",
       "acme/tools", FingerprintSource::url},
      {"issue with an item", {.url = "https://" + github + "/acme/tools/issues/9#top"}, "repo:tools",
       "acme/tools issue #9", FingerprintSource::url},
      {"bare repository page", {.url = "https://" + github + "/acme/tools"}, "domain:" + github, github,
       FingerprintSource::url},
      {"no scheme and no authority falls through to the title",
       {.appId = "firefox", .windowTitle = "QV-7 crash — Mozilla Firefox", .url = "example.org/browse/QV-8"},
       "ticket:QV-7", "QV-7", FingerprintSource::windowTitle},
      {"ticket in parentheses beats the site",
       {.appId = "firefox", .windowTitle = "Fix login (QV-31) — Tracker — Mozilla Firefox"}, "ticket:QV-31", "QV-31",
       FingerprintSource::windowTitle},
      {"lower-case key is no ticket",
       {.appId = "firefox", .windowTitle = "Fix login (qv-31) — Tracker — Mozilla Firefox"}, "site:tracker",
       "Tracker", FingerprintSource::windowTitle},
      {"editor title of three segments",
       {.appId = "code", .appName = "Visual Studio Code", .windowTitle = "main.cc — Quill-Vane — Visual Studio Code"},
       "repo:quill-vane", "Quill-Vane", FingerprintSource::windowTitle},
      {"editor title of two segments falls back to the app",
       {.appId = "code", .windowTitle = "main.cc - Visual Studio Code"}, "app:code", "code", FingerprintSource::app},
      {"JetBrains project name",
       {.appId = "jetbrains-clion", .appName = "CLion", .windowTitle = "quillvane – engine.cc"}, "repo:quillvane",
       "quillvane", FingerprintSource::windowTitle},
      {"JetBrains file name first",
       {.appId = "jetbrains-clion", .appName = "CLion", .windowTitle = "engine.cc – quillvane"},
       "app:jetbrains-clion", "CLion", FingerprintSource::app},
      {"terminal at a home-relative path",
       {.appId = "org.gnome.Terminal", .windowTitle = "~/src/Quill-Vane"}, "repo:quill-vane", "Quill-Vane",
       FingerprintSource::windowTitle},
      {"terminal with a branch",
       {.appName = "Konsole", .windowTitle = "/home/u/work/quillvane.git - git log (feature/lease-v2) - Konsole"},
       "repo:quillvane", "quillvane.git (feature/lease-v2)", FingerprintSource::windowTitle},
      {"terminal over ssh", {.appId = "kitty", .windowTitle = "u@build:/srv/repos/api"}, "repo:api", "api",
       FingerprintSource::windowTitle},
      {"terminal without a path", {.appId = "kitty", .windowTitle = "htop"}, "app:kitty", "kitty",
       FingerprintSource::app},
      {"spreadsheet with a blank",
       {.appId = "libreoffice-calc", .windowTitle = "Budget 2026.xlsx - LibreOffice Calc"}, "document:budget 2026.xlsx",
       "Budget 2026.xlsx", FingerprintSource::windowTitle},
      {"unknown extension is no document", {.appId = "gimp", .windowTitle = "photo.xcf - GIMP"}, "app:gimp", "gimp",
       FingerprintSource::app},
      {"site in the middle segment",
       {.appId = "firefox", .windowTitle = "Release notes — Quill   News — Mozilla Firefox"}, "site:quill news",
       "Quill   News", FingerprintSource::windowTitle},
      {"site after a bar", {.appId = "chromium", .windowTitle = "Inbox (3) | Example Mail - Chromium"},
       "site:example mail", "Example Mail", FingerprintSource::windowTitle},
      {"only the browser's name", {.appId = "firefox", .windowTitle = "Mozilla Firefox"}, "app:firefox", "firefox",
       FingerprintSource::app},
      {"edge inside a word is a browser name",
       {.appId = "firefox", .windowTitle = "Intro — Knowledge — Mozilla Firefox"}, "app:firefox", "firefox",
       FingerprintSource::app},
      {"version numbers are no brand", {.appId = "firefox", .windowTitle = "Changelog — v2.4 — Mozilla Firefox"},
       "app:firefox", "firefox", FingerprintSource::app},
      {"application with a workspace", {.appId = "slack", .appName = "Slack", .workspaceId = "2"}, "app:slack|2",
       "Slack", FingerprintSource::workspace},
      {"name only", {.appName = "Notes"}, "app:Notes", "Notes", FingerprintSource::app},
      {"nothing at all", {.windowTitle = "untitled", .workspaceId = "1"}, std::nullopt},
  };
  const FingerprintExtractor extractor;
  for (const Case& c : cases) {
    std::optional<WorkObjectFingerprint> fingerprint = extractor.extract(c.input);
    ASSERT_EQ(fingerprint.has_value(), c.canonicalKey.has_value()) << c.name;
    if (!fingerprint) continue;
    EXPECT_EQ(fingerprint->canonicalKey(), *c.canonicalKey) << c.name;
    EXPECT_EQ(fingerprint->label, c.label) << c.name;
    EXPECT_EQ(fingerprint->source, c.source) << c.name;
  }
}

TEST(WorkObjectFingerprint, EqualityIsKindAndKey) {
  WorkObjectFingerprint a{"repo", "tools", "acme/tools", FingerprintSource::url};
  WorkObjectFingerprint b{"repo", "tools", "tools (main)", FingerprintSource::windowTitle};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, (WorkObjectFingerprint{"site", "tools", "acme/tools", FingerprintSource::url}));
  EXPECT_EQ(a.toString(), "WorkObjectFingerprint(repo:tools, label: acme/tools, source: url)");
}

TEST(FingerprintText, RepositoryNamesFromPaths) {
  EXPECT_EQ(normalizeRepoName("  Tools.GIT "), "tools");
  EXPECT_EQ(normalizeRepoName("tools.git.bak"), "tools.git.bak");
  EXPECT_EQ(normalizeRepoName(" Tools.git "), "tools");
  EXPECT_EQ(repoFromPath("C:\\Users\\u\\Work\\"), "Work");
  EXPECT_EQ(repoFromPath("~/"), std::nullopt);
  EXPECT_EQ(repoFromPath("src/app"), std::nullopt);
  EXPECT_EQ(repoFromPath("git@host:/team/app.git"), "app.git");
  EXPECT_EQ(repoFromPath("git@host:team/app.git"), std::nullopt);
  EXPECT_EQ(repoBaseName("~"), std::nullopt);
  EXPECT_EQ(repoBaseName(" My Project "), "My Project");
  EXPECT_EQ(splitTitleSegments("a - b—c –  d\xC2\xA0—\xC2\xA0" "e"), (std::vector<std::string>{"a", "b—c", "d", "e"}));
  EXPECT_TRUE(looksLikeFileName(" notes.markdown "));
  EXPECT_FALSE(looksLikeFileName("archive.tar.gzipped12"));
}

}  // namespace
}  // namespace qv::tracking
