// The project key read from an Epoch's title, and its canonical form.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillvane_schema/dao/project_key.h"

namespace qv::schema {
namespace {

struct ProjectKeyCase {
  std::string title;
  std::optional<std::string> key;
  std::optional<std::string> canonical;
};

const std::vector<ProjectKeyCase> kCases = {
    {"ABC-12@Fix login", "ABC-12", "abc-12"},
    {"  Big   Project @ x", "Big Project", "big project"},
    {"a@b@c", "a", "a"},
    {"a@b", "a", "a"},
    {"@meeting", std::nullopt, std::nullopt},
    {"no key here", std::nullopt, std::nullopt},
    {"   @x", std::nullopt, std::nullopt},
    {"", std::nullopt, std::nullopt},
    {"Trailing@", "Trailing", "trailing"},
    {"a\t\n b@x", "a b", "a b"},
    // Non-breaking and ideographic spaces are white space too.
    {"Big\u00a0\u00a0Project\u3000@x", "Big Project", "big project"},
    {"ÄBC-1 @x", "ÄBC-1", "äbc-1"},
    {"ÉCOLE Ünï@x", "ÉCOLE Ünï", "école ünï"},
    // Root locale: the dotted capital I keeps its dot as a combining mark.
    {"İSTANBUL@trip", "İSTANBUL", "i\u0307stanbul"},
    {"IŞIK@x", "IŞIK", "işik"},
    // A final capital sigma becomes the final small sigma.
    {"ΟΔΟΣ @x", "ΟΔΟΣ", "οδος"},
    {"ΣΟΦΙΑ@x", "ΣΟΦΙΑ", "σοφια"},
    {"ПРОЕКТ-7@x", "ПРОЕКТ-7", "проект-7"},
    {"日本 語@x", "日本 語", "日本 語"},
};

TEST(ProjectKeyTest, KeyAndCanonicalFormComeFromTheTextBeforeTheFirstAt) {
  for (const ProjectKeyCase& c : kCases) {
    SCOPED_TRACE(c.title);
    const std::optional<std::string> key = extractProjectKey(c.title);
    EXPECT_EQ(key, c.key);
    if (key) {
      EXPECT_EQ(canonicalizeProjectKey(*key), c.canonical);
    }
  }
}

TEST(ProjectKeyTest, InvalidUtf8BeforeTheAtIsKeptAsText) {
  const std::string title = std::string("A\xff") + "B@x";
  EXPECT_EQ(extractProjectKey(title), std::string("A\xff") + "B");
}

}  // namespace
}  // namespace qv::schema
