#include "tracking_x11/x11_native_client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"

namespace qv::tracking {
namespace {

using namespace std::string_literals;

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

std::string serverAtoms() {
  ProcessResult listed = runTask(runProcess(ProcessSpec{"xlsatoms"}));
  EXPECT_TRUE(listed.exit.succeeded()) << listed.standardError;
  return listed.standardOutput;
}

class NativeClient : public ::testing::Test {
 protected:
  test::FakeEwmhWindowManager wm;
  std::unique_ptr<X11NativeClient> client = X11NativeClient::tryOpen();
  std::uint32_t window = wm.addWindow({});
};

TEST_F(NativeClient, ReadsTheWindowClassAsTheServerHoldsIt) {
  struct Case {
    std::string bytes;
    std::optional<X11WindowClass> expected;
  };
  ASSERT_TRUE(client);
  for (const Case& c : {Case{"term\0Term\0"s, X11WindowClass{"term", "Term"}},
                        Case{"term\0"s, X11WindowClass{"term", "term"}}, Case{"\0\0"s, std::nullopt}}) {
    wm.setBytes(window, "WM_CLASS", "STRING", c.bytes);
    EXPECT_EQ(client->readWindowClass(window), c.expected);
  }
  wm.removeProperty(window, "WM_CLASS");
  EXPECT_EQ(client->readWindowClass(window), std::nullopt);
}

TEST_F(NativeClient, ReadsTextCutAtItsNulWithInvalidUtf8Replaced) {
  wm.setBytes(window, "_NET_WM_NAME", "UTF8_STRING", "visible\0hidden"s);
  EXPECT_EQ(client->readText(window, "_NET_WM_NAME"), "visible");
  wm.setBytes(window, "_NET_WM_NAME", "UTF8_STRING", "caf\xe9 menu");
  EXPECT_EQ(client->readText(window, "_NET_WM_NAME"), "caf\xEF\xBF\xBD menu");
  // A 32-bit property is no text, and a 8-bit one no cardinals.
  EXPECT_EQ(client->readText(window, "_NET_WM_PID"), std::nullopt);
  EXPECT_TRUE(client->readCardinals(window, "_NET_WM_NAME").empty());
}

TEST_F(NativeClient, ReadsWindowsAndCardinals) {
  EXPECT_EQ(client->readWindow(client->rootWindow(), "_NET_ACTIVE_WINDOW"), window);
  wm.clearActive();
  EXPECT_EQ(client->readWindow(client->rootWindow(), "_NET_ACTIVE_WINDOW"), std::nullopt);
  wm.setCardinals(window, "_NET_WM_DESKTOP", {2, 5});
  EXPECT_EQ(client->readCardinals(window, "_NET_WM_DESKTOP"), (std::vector<std::uint32_t>{2, 5}));
  EXPECT_TRUE(client->readCardinals(window, "_QV_NEVER_SET").empty());
  // A window that is gone answers nothing, not an error.
  wm.destroyWindow(window);
  EXPECT_EQ(client->readText(window, "_NET_WM_NAME"), std::nullopt);
  EXPECT_EQ(client->screenNumber(), 0);
}

TEST_F(NativeClient, AtomOfAnUnknownNameIsZeroAndCreatesNoAtom) {
  const std::string name = "QV_UNKNOWN_ATOM_" + std::to_string(getpid());
  const std::string before = serverAtoms();
  EXPECT_EQ(client->atom(name), 0u);
  EXPECT_FALSE(client->hasSelectionOwner(name));
  EXPECT_EQ(client->readText(window, name), std::nullopt);
  const std::string after = serverAtoms();
  EXPECT_EQ(after, before);
  EXPECT_EQ(after.find(name), std::string::npos);
  EXPECT_NE(client->atom("_NET_ACTIVE_WINDOW"), 0u);
}

TEST_F(NativeClient, AnswersExtensionsAndSelectionOwners) {
  EXPECT_TRUE(client->hasExtension("MIT-SCREEN-SAVER"));
  EXPECT_FALSE(client->hasExtension("QV-NO-SUCH-EXTENSION"));
  EXPECT_FALSE(client->hasSelectionOwner("_NET_ACTIVE_WINDOW"));
}

TEST(NativeClientOpening, ClosesBothConnectionsOnceAndRefusesUseAfter) {
  const std::size_t before = openDescriptors();
  auto client = X11NativeClient::tryOpen();
  ASSERT_TRUE(client);
  EXPECT_EQ(openDescriptors(), before + 2);
  client->close();
  EXPECT_EQ(openDescriptors(), before);
  client->close();
  EXPECT_TRUE(client->isClosed());
  try {
    client->readWindowClass(client->rootWindow());
    FAIL() << "a closed client read";
  } catch (const X11ClientError& error) {
    EXPECT_EQ(error.code(), "client-closed");
  }
  // Test sessions draw their displays from 1000-50999, here and beside
  // this one on the machine: none is ever above that.
  EXPECT_EQ(X11NativeClient::tryOpen(":59093"), nullptr);
}

}  // namespace
}  // namespace qv::tracking
