// run-tests starts the session of every display test inside one session of
// its own, several side by side. A session started inside this one must keep
// its accessibility bus to itself: the bus's launcher writes the bus address
// on the root window of the display it was started with, where the registry
// of a session beside it would read it and join the wrong bus.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/test_paths.h"

namespace qv {
namespace {

std::string output(const std::string& command, int* status = nullptr) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[4096];
  for (size_t count; (count = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, count);
  const int result = pclose(pipe);
  if (status != nullptr) *status = result;
  return text;
}

TEST(NestedTestSession, AnInnerSessionsAccessibilityBusIsNotStartedOnThisDisplay) {
  const char* ours = std::getenv("DISPLAY");
  ASSERT_NE(ours, nullptr);
  const std::string session = (qv::testing::sourceDirectory() / "scripts" / "test-session").string();
  // Inside: asking for the address starts the accessibility bus's launcher;
  // then the display that launcher was started with.
  // Double quotes only: the whole goes to sh -c in single ones.
  const std::string inside =
      "gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress "
      "&& pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.a11y.Bus | cut -d\" \" -f2 | tr -dc 0-9) "
      "&& variables=$(tr \"\\000\" \"\\n\" < /proc/$pid/environ) && echo \"launcher environment read\" "
      "&& { echo \"$variables\" | grep \"^DISPLAY=\" || true; }";
  int status = -1;
  const std::string shown = output("'" + session + "' sh -c '" + inside + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << shown;
  ASSERT_NE(shown.find("unix:"), std::string::npos) << "the inner session has an accessibility bus:\n" << shown;
  ASSERT_NE(shown.find("launcher environment read"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(std::string("DISPLAY=") + ours + "\n"), std::string::npos)
      << "the inner session's accessibility bus writes its address on this display:\n" << shown;
}

}  // namespace
}  // namespace qv
