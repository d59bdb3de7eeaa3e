// The bundle driver itself, on the real bundle: a start slowed by a CPU hog
// of the test's own, whose window maps late and whose pages take long to
// lay out, is still driven through the pointer and the keyboard without a
// lost click or key; and a step whose target never appears fails naming
// the step, with the screen saved.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillvane/app/testing/bundle_driver.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::kMenuItem;
using test::kPushButton;
using test::kText;
using test::kToggleButton;
using test::Node;

// Busy processes, two for each core this test may run on, until destroyed.
class CpuHog {
 public:
  CpuHog() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 2;
    for (int i = 0; i < 2 * cores; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        std::atomic<unsigned long> spin{0};
        for (;;) spin.fetch_add(1, std::memory_order_relaxed);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;
  ~CpuHog() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

class BundleDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::makeSocketsFolder(home_.path());
  }

  std::map<std::string, std::string> environment() const {
    return test::bundleEnvironment(home_.path(), "driver.sock");
  }

  test::TempDir home_;
  test::X11Client x11_;
};

TEST_F(BundleDriverTest, ABundleStartedUnderLoadIsDrivenByPointerAndKeysWithoutALostStep) {
  CpuHog hog;
  Bundle bundle(environment());
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus\n" << bundle.output();
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));

  // To the list view through the settings sheet, with the pointer.
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kToggleButton, "View: Timeline"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kMenuItem, "List"));
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));

  // A title typed and started with Enter, then stopped with the pointer.
  std::optional<Node> input = a11y.waitFor(kText, [](const std::string&) { return true; });
  ASSERT_TRUE(input) << "the list view shows no title input in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *input, "Driven under load"));
  ASSERT_NO_FATAL_FAILURE(test::pressOn(a11y, *input, "Return"));
  std::optional<Node> stop;
  ASSERT_TRUE(test::step("Enter starts tracking", [&] { return (stop = a11y.find(kPushButton, [](const std::string& text) {
                                                               return text == "Stop tracking";
                                                             })).has_value(); }))
      << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickUntil(a11y, *stop, "the click stops tracking", [&] {
    return !a11y.find(kPushButton, [](const std::string& text) { return text == "Stop tracking"; });
  }));
  test::closeBundle(x11_, bundle);
}

TEST_F(BundleDriverTest, AStepWhoseTargetNeverAppearsNamesItselfAndSavesTheScreen) {
  Bundle bundle(environment());
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid())) << bundle.output();
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Settings")) << a11y.describe() << bundle.output();

  const ::testing::AssertionResult result = test::step("press \"Export everything twice\"", [&] {
    return a11y.find(kPushButton, [](const std::string& text) { return text == "Export everything twice"; })
        .has_value();
  }, std::chrono::seconds(2));
  ASSERT_FALSE(result);
  const std::string message = result.message();
  EXPECT_NE(message.find("step \"press \"Export everything twice\"\" had no effect within 2 s"), std::string::npos)
      << message;
  // Where the keys and the pointer went at that moment.
  EXPECT_NE(message.find("keyboard focus"), std::string::npos) << message;
  EXPECT_NE(message.find("pointer over"), std::string::npos) << message;
  const std::string saved = "the screen is saved as ";
  const std::size_t at = message.find(saved);
  ASSERT_NE(at, std::string::npos) << message;
  const fs::path screenshot = message.substr(at + saved.size());
  EXPECT_TRUE(screenshot.string().find("Export-everything-twice") != std::string::npos) << screenshot;
  ASSERT_TRUE(fs::exists(screenshot)) << screenshot;
  std::ifstream png(screenshot, std::ios::binary);
  char signature[8] = {};
  png.read(signature, sizeof signature);
  EXPECT_EQ(std::string(signature + 1, 3), "PNG") << "the screen is saved as an image";
  test::closeBundle(x11_, bundle);
}

}  // namespace
}  // namespace qv
