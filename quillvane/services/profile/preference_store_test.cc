#include "quillvane/services/profile/preference_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "quillvane/services/profile/testing/file_size_limit.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class PreferenceStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return PreferenceStore::fileIn(dir_.path()); }

  std::vector<std::string> filesInDirectory() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    return names;
  }

  test::TempDir dir_;
};

TEST_F(PreferenceStoreTest, EveryTypeReadsBackTheSameAfterARestart) {
  const PreferenceMap written = {
      {"int", std::int64_t{3}},
      {"double_integral", 3.0},
      {"negative_zero", -0.0},
      {"huge_double", 1e300},
      {"tiny_double", 5e-324},
      {"int_max", std::numeric_limits<std::int64_t>::max()},
      {"int_min", std::numeric_limits<std::int64_t>::min()},
      {"false", false},
      {"true", true},
      {"empty_text", std::string()},
      {"text", std::string("ünïcødé \"quoted\" ✓")},
      {"number_text", std::string("42")},
      {"empty_list", std::vector<std::string>{}},
      {"list", std::vector<std::string>{"a", "", "日本"}},
  };
  {
    PreferenceStore store(file());
    for (const auto& [key, value] : written) {
      std::visit(
          [&, key = key](const auto& held) {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::string>) runTask(store.setString(key, held));
            if constexpr (std::is_same_v<Held, bool>) runTask(store.setBool(key, held));
            if constexpr (std::is_same_v<Held, std::int64_t>) runTask(store.setInt(key, held));
            if constexpr (std::is_same_v<Held, double>) runTask(store.setDouble(key, held));
            if constexpr (std::is_same_v<Held, std::vector<std::string>>) runTask(store.setStringList(key, held));
          },
          value);
    }
    EXPECT_EQ(store.values(), written);
  }

  PreferenceStore reopened(file());
  EXPECT_EQ(reopened.values(), written);
  EXPECT_TRUE(std::signbit(*reopened.getDouble("negative_zero")));
}

TEST_F(PreferenceStoreTest, TypedGettersKeepIntegersAndDoublesApart) {
  {
    PreferenceStore store(file());
    runTask(store.setInt("count", 3));
    runTask(store.setDouble("ratio", 3.0));
  }
  PreferenceStore store(file());
  EXPECT_EQ(store.getInt("count"), 3);
  EXPECT_EQ(store.getDouble("count"), std::nullopt);
  EXPECT_EQ(store.getDouble("ratio"), 3.0);
  EXPECT_EQ(store.getInt("ratio"), std::nullopt);
  EXPECT_EQ(store.getString("count"), std::nullopt);
  EXPECT_EQ(store.getBool("missing"), std::nullopt);
  std::string text = readFile(file());
  EXPECT_NE(text.find("\"count\":3"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ratio\":3.0"), std::string::npos) << text;
}

TEST_F(PreferenceStoreTest, RemovedKeysStayRemovedAfterARestart) {
  {
    PreferenceStore store(file());
    runTask(store.setString("gone", "x"));
    runTask(store.setString("kept", "y"));
    runTask(store.remove("gone"));
    runTask(store.remove("never-there"));
  }
  PreferenceStore store(file());
  EXPECT_FALSE(store.containsKey("gone"));
  EXPECT_EQ(store.getString("kept"), "y");
}

TEST_F(PreferenceStoreTest, AMissingFileIsAnEmptyStoreAndABrokenOneIsRefused) {
  EXPECT_TRUE(PreferenceStore(file()).values().empty());
  EXPECT_TRUE(filesInDirectory().empty()) << "opening writes nothing";

  for (const std::string text : {"[1, 2]", "{\"a\": ", "", "null"}) {
    writeFileAtomically(file(), text);
    EXPECT_THROW(PreferenceStore store(file()), PreferenceStoreError) << text;
  }
}

TEST_F(PreferenceStoreTest, MembersOfOtherShapesAreSkipped) {
  writeFileAtomically(file(), R"({"text":"t","nested":{"a":1},"numbers":[1,2],"nothing":null,"mixed":["a",1],
                                  "too_big":18446744073709551615,"int":-7})");
  PreferenceStore store(file());
  const PreferenceMap expected = {{"text", std::string("t")}, {"int", std::int64_t{-7}}};
  EXPECT_EQ(store.values(), expected);
}

TEST_F(PreferenceStoreTest, NonFiniteDoublesAreRefused) {
  PreferenceStore store(file());
  for (double value :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(runTask(store.setDouble("ratio", value)), PreferenceStoreError);
  }
  EXPECT_FALSE(store.containsKey("ratio"));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PreferenceStoreTest, AFailedWriteChangesNeitherTheValuesNorTheFile) {
  PreferenceStore store(file());
  runTask(store.setString("kept", "old"));
  const std::string before = readFile(file());
  {
    test::FileSizeLimit full_disk(before.size());
    EXPECT_THROW(runTask(store.setString("kept", "a longer value than before")), PreferenceStoreError);
    EXPECT_THROW(runTask(store.setInt("added", 1)), PreferenceStoreError);
  }
  EXPECT_EQ(store.getString("kept"), "old");
  EXPECT_FALSE(store.containsKey("added"));
  EXPECT_EQ(readFile(file()), before);
  EXPECT_EQ(filesInDirectory(), std::vector<std::string>{file().filename()});
  EXPECT_EQ(PreferenceStore(file()).values(), store.values());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(PreferenceStoreBatchTest, ApplySetsAndRemovesInOneWriteOrNotAtAll) {
  test::TempDir dir;
  PreferenceStore store(dir.file("prefs.json"));
  runTask(store.setString("keep", "k"));
  runTask(store.setString("gone", "g"));
  runTask(store.apply({{"a", true}, {"b", std::int64_t{2}}}, {"gone", "missing"}));
  const PreferenceMap expected = {{"a", true}, {"b", std::int64_t{2}}, {"keep", std::string("k")}};
  EXPECT_EQ(store.values(), expected);
  EXPECT_EQ(PreferenceStore(dir.file("prefs.json")).values(), expected);

  // A refused value refuses the whole set.
  EXPECT_THROW(runTask(store.apply({{"c", true}, {"d", std::nan("")}})), PreferenceStoreError);
  EXPECT_EQ(store.values(), expected);
  EXPECT_EQ(PreferenceStore(dir.file("prefs.json")).values(), expected);
}

}  // namespace
}  // namespace qv
