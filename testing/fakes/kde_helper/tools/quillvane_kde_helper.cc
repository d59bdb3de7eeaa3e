// A stand-in for the KDE helper executable, for tests: speaks its line
// protocol as a real child process, scripted by the file that
// QV_FAKE_KDE_HELPER_SCRIPT names. One directive a line:
//
//   hello full | protocol-only | bad | version N   the hello line (none without)
//   out TEXT / err TEXT                            a line on stdout / stderr
//   err-repeat N TEXT                              N stderr lines "TEXT <i>"
//   delivery ID JSON      a KWin event line, unless the ack record holds ID
//   ack-record PATH       every ACK_EVENT line received is appended to PATH
//   stdin-record PATH     every input line is appended to PATH
//   env-record PATH       the names of the environment, one a line
// The script is the first argument, or QV_FAKE_KDE_HELPER_SCRIPT names it,
// or it is $HOME/quillvane_kde_helper.script.
//   control accept | none                          replies to CONTROL
//   capture inline | late | none                   replies to CAPTURE; late
//                         holds the first reply until the next CAPTURE
//   small-shots           640×480 frames instead of a 1280×800 window's
//   shots NAME            frames of that kind (real, window, huge, truncated,
//                         png; see test_frames.h), reported as 1280×800
//   ignore-term           SIGTERM is ignored
//   hang                  stays once the input ends (until killed)
//   close-input           stops reading: writes to it fail
//   exit N                exit status once the input ends
//   exit-now N | crash    end right after the script's output
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/frames/test_frames.h"

namespace {

struct Script {
  std::string control = "accept";
  std::string capture = "inline";
  std::optional<std::string> ackRecord;
  std::optional<std::string> stdinRecord;
  int exitCode = 0;
  bool hang = false;
  // The frame kind sent, and the size reported for it.
  std::string shots = "window";
  int reportedWidth = 1280;
  int reportedHeight = 800;
};

std::string base64(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += table[v >> 6 & 63];
    out += table[v & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += table[v >> 6 & 63];
    out += '=';
  }
  return out;
}


bool recorded(const std::optional<std::string>& path, const std::string& line) {
  if (!path) return false;
  std::ifstream file(*path);
  std::string seen;
  while (std::getline(file, seen)) {
    if (seen == line) return true;
  }
  return false;
}

void append(const std::optional<std::string>& path, const std::string& line) {
  if (!path) return;
  std::ofstream file(*path, std::ios::app);
  file << line << "\n";
}

void say(const std::string& line) { std::cout << line << "\n" << std::flush; }

const char* kFullHello =
    R"({"protocolVersion":4,"agentId":"fake-kde-helper","agentVersion":"1.0.0","platformFamily":"wayland",)"
    R"("desktopFamily":"kde","sessionType":"wayland","installPath":"/fake","bootSessionId":"boot-1",)"
    R"("capabilities":{"supportsFocusTracking":true,"supportsWindowTitleTracking":true,"supportsIdleTracking":true,)"
    R"("supportsLockTracking":true,"supportsWorkspaceTracking":true,"supportsFullscreenTracking":false,)"
    R"("supportsUrlTracking":true,"supportsRedactionAtSource":false,"requiresUserPermission":false,)"
    R"("requiresExternalHelper":true},"health":"healthy"})";

std::string shotLine(const std::string& key, const std::string& uuid, const Script& script) {
  return "QUILLVANE_SHOT_RESULT {\"reqId\":\"" + key + "\",\"status\":\"captured\",\"bytes\":\"" +
         base64(qv::test::frameNamed(script.shots)) + "\",\"capturedAt\":\"2026-01-01T00:00:00Z\",\"windowUuid\":\"" +
         uuid + "\",\"width\":" + std::to_string(script.reportedWidth) +
         ",\"height\":" + std::to_string(script.reportedHeight) + "}";
}

}  // namespace

int main(int argc, char** argv) {
  // The script's path as the first argument, else from the environment,
  // else $HOME/quillvane_kde_helper.script (the program passes HOME on, and
  // little else).
  std::string scriptPath;
  if (argc > 1) {
    scriptPath = argv[1];
  } else if (const char* named = std::getenv("QV_FAKE_KDE_HELPER_SCRIPT")) {
    scriptPath = named;
  } else if (const char* home = std::getenv("HOME")) {
    scriptPath = std::string(home) + "/quillvane_kde_helper.script";
  } else {
    std::cerr << "no script: QV_FAKE_KDE_HELPER_SCRIPT and HOME are not set\n";
    return 2;
  }
  Script script;
  std::ifstream file(scriptPath);
  std::string directive;
  std::optional<std::string> endNow;
  while (std::getline(file, directive)) {
    std::istringstream words(directive);
    std::string verb;
    words >> verb;
    std::string rest;
    std::getline(words, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (verb == "hello") {
      if (rest == "full") say(std::string("QUILLVANE_HELLO ") + kFullHello);
      if (rest == "protocol-only") say("QUILLVANE_HELLO {\"protocolVersion\":4}");
      if (rest == "bad") say("QUILLVANE_HELLO {not json");
      if (rest.rfind("version ", 0) == 0) say("QUILLVANE_HELLO {\"protocolVersion\":" + rest.substr(8) + "}");
    } else if (verb == "out") {
      say(rest);
    } else if (verb == "err") {
      std::cerr << rest << "\n" << std::flush;
    } else if (verb == "err-repeat") {
      std::istringstream parts(rest);
      int count = 0;
      parts >> count;
      std::string text;
      std::getline(parts, text);
      for (int i = 1; i <= count; ++i) std::cerr << text.substr(1) << " " << i << "\n";
      std::cerr << std::flush;
    } else if (verb == "delivery") {
      std::string id = rest.substr(0, rest.find(' '));
      if (!recorded(script.ackRecord, "ACK_EVENT " + id)) say("QUILLVANE_KWIN_EVENT " + rest.substr(id.size() + 1));
    } else if (verb == "ack-record") {
      script.ackRecord = rest;
    } else if (verb == "stdin-record") {
      script.stdinRecord = rest;
    } else if (verb == "env-record") {
      std::ofstream names(rest);
      for (char** entry = environ; *entry != nullptr; ++entry) {
        names << std::string(*entry).substr(0, std::string(*entry).find('=')) << "\n";
      }
    } else if (verb == "control") {
      script.control = rest;
    } else if (verb == "capture") {
      script.capture = rest;
    } else if (verb == "close-input") {
      close(0);
    } else if (verb == "small-shots") {
      script.shots = "real";
      script.reportedWidth = 640;
      script.reportedHeight = 480;
    } else if (verb == "shots") {
      script.shots = rest;
    } else if (verb == "hang") {
      script.hang = true;
    } else if (verb == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (verb == "exit") {
      script.exitCode = std::atoi(rest.c_str());
    } else if (verb == "exit-now" || verb == "crash") {
      endNow = directive;
    }
  }
  if (endNow) {
    if (*endNow == "crash") std::abort();
    return std::atoi(endNow->substr(9).c_str());
  }

  std::optional<std::string> lateShot;
  std::string line;
  while (std::getline(std::cin, line)) {
    append(script.stdinRecord, line);
    std::istringstream words(line);
    std::string verb, first, second;
    words >> verb >> first >> second;
    if (verb == "ACK_EVENT") {
      append(script.ackRecord, line);
    } else if (verb == "CONTROL" && script.control == "accept") {
      say("QUILLVANE_CONTROL_ACK {\"requestId\":\"" + first + "\",\"command\":\"" + second +
          "\",\"accepted\":true,\"health\":\"healthy\"}");
    } else if (verb == "CAPTURE") {
      if (lateShot) say(*std::exchange(lateShot, std::nullopt));
      if (script.capture == "inline") say(shotLine(first, second, script));
      if (script.capture == "late") {
        lateShot = shotLine(first, second, script);
        script.capture = "inline";
      }
    }
  }
  while (script.hang) pause();
  return script.exitCode;
}
