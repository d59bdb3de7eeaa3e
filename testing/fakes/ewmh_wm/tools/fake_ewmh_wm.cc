// fake_ewmh_wm [--display NAME] [--window CLASS:TITLE]...
// Runs the fake EWMH window manager on a real X server: one window per
// --window, the last one active. Then reads commands on standard input, one
// a line, and answers each with "ok" (or "error <text>"):
//   window CLASS:TITLE          a new active window; answers "window 0x<id>"
//   activate 0x<id> | clear     make a window active / none active
//   title 0x<id> TEXT           set its _NET_WM_NAME
//   fullscreen 0x<id> on|off    set its fullscreen state
//   desktop 0x<id> N            move it to desktop N
//   destroy 0x<id>
//   quit
// It prints "ready" and one "window 0x<id>" per --window first; end of input
// quits too.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"

namespace {

std::string hex(std::uint32_t window) {
  std::ostringstream text;
  text << "0x" << std::hex << window;
  return text.str();
}

std::uint32_t parseWindow(const std::string& text) { return static_cast<std::uint32_t>(std::stoul(text, nullptr, 0)); }

bool runCommand(qv::test::FakeEwmhWindowManager& wm, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command.empty()) return true;
  if (command == "quit") return false;
  if (command == "window") {
    std::string argument;
    std::getline(words >> std::ws, argument);
    std::cout << "window " << hex(wm.addWindow(qv::test::windowSpecFromArgument(argument))) << "\n";
  } else if (command == "clear") {
    wm.clearActive();
  } else {
    std::string id;
    words >> id;
    const std::uint32_t window = parseWindow(id);
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (command == "activate") wm.activate(window);
    else if (command == "title") wm.setTitle(window, rest);
    else if (command == "fullscreen") wm.setFullscreen(window, rest == "on");
    else if (command == "desktop") wm.setDesktop(window, static_cast<std::uint32_t>(std::stoul(rest)));
    else if (command == "destroy") wm.destroyWindow(window);
    else throw std::runtime_error("unknown command " + command);
  }
  std::cout << "ok" << std::endl;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  std::vector<std::string> windows;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if ((argument == "--window" || argument == "--display") && i + 1 < argc) {
      (argument == "--window" ? windows.emplace_back() : display) = argv[++i];
    } else {
      std::cerr << "usage: fake_ewmh_wm [--display NAME] [--window CLASS:TITLE]...\n";
      return 2;
    }
  }
  try {
    qv::test::FakeEwmhWindowManager wm(display);
    std::cout << "ready\n";
    for (const std::string& window : windows) {
      std::cout << "window " << hex(wm.addWindow(qv::test::windowSpecFromArgument(window))) << "\n";
    }
    std::cout << std::flush;
    std::string line;
    while (std::getline(std::cin, line)) {
      try {
        if (!runCommand(wm, line)) break;
      } catch (const std::exception& error) {
        std::cout << "error " << error.what() << std::endl;
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "fake_ewmh_wm: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
