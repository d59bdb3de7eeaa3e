// The start-up benchmarks measure the bundle against the bare window: a
// baseline started otherwise (another GL setting, another display) flatters
// or penalises every ratio. Both are started here exactly as the benchmarks
// start them, and what each process actually ran under is read back.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "bench/startup/start_conditions.h"

namespace {

using qv::bench::StartConditions;

// GL drivers a GTK 3 program maps when GDK opens OpenGL to choose a visual.
std::set<std::string> glDriversMapped(pid_t pid) {
  std::set<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    for (const char* driver : {"_dri.so", "libGLX_mesa", "libEGL_mesa", "libLLVM"}) {
      if (line.find(driver) != std::string::npos) found.insert(driver);
    }
  }
  return found;
}

std::map<std::string, std::string> environmentOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::map<std::string, std::string> variables;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return variables;
}

struct Observed {
  std::set<std::string> glDrivers;
  std::string gdkGl;
  std::string display;
};

Observed startAndObserve(const StartConditions& conditions, const std::string& program) {
  std::unique_ptr<qv::testing::SpawnedProgram> started = qv::bench::startUnderConditions(conditions, program);
  const qv::bench::Marks marks = qv::bench::waitForMark(*started);
  EXPECT_TRUE(marks.failure.empty()) << program << ": " << marks.failure;
  std::map<std::string, std::string> environment = environmentOf(started->pid());
  Observed observed{glDriversMapped(started->pid()), environment["GDK_GL"], environment["DISPLAY"]};
  started->stop();
  return observed;
}

TEST(StartConditionsTest, TheBundleAndTheBareWindowStartUnderTheSameGlSettingAndDisplay) {
  const StartConditions* conditions = StartConditions::held();
  ASSERT_NE(conditions, nullptr) << "no display";

  const Observed bare = startAndObserve(*conditions, qv::bench::kBareWindow);
  const Observed bundle = startAndObserve(*conditions, qv::bench::kBundle);

  EXPECT_EQ(bare.gdkGl, conditions->glSetting());
  EXPECT_EQ(bundle.gdkGl, conditions->glSetting());
  EXPECT_EQ(bare.display, bundle.display);
  EXPECT_EQ(bare.glDrivers, bundle.glDrivers) << "one of them loaded a GL driver the other did not";
  if (conditions->glSetting() == "disable") {
    EXPECT_TRUE(bare.glDrivers.empty());
  }
  EXPECT_NE(conditions->describe().find("GDK_GL=" + conditions->glSetting()), std::string::npos);
}

}  // namespace
