// Reading gdbus replies and writing its arguments, with outputs the real
// gdbus never prints given through an injected command runner.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "testing/test_paths.h"
#include "tracking_kde_wayland/kde_wayland_helper_app_dbus_client.h"
#include "tracking_kde_wayland/kde_wayland_helper.h"
#include "tracking_kde_wayland/kde_wayland_helper_app_dbus_event_source.h"

namespace qv::tracking {
namespace {

TEST(UnwrapGdbusStringTuple, ReadsThePrintedTupleOfOneString) {
  struct Case {
    std::string printed;
    std::optional<std::string> string;
  };
  const std::vector<Case> cases = {
      {"('accepted',)", "accepted"},
      {"  ('accepted',)\n", "accepted"},
      {"('',)", ""},
      {R"(('it\'s',))", "it's"},
      {R"(('caf\u00e9',))", "caf\xC3\xA9"},
      {R"(('\u00E9',))", "\xC3\xA9"},
      {R"(('\ud83d\ude00',))", "\xF0\x9F\x98\x80"},
      {R"(('\ud83d',))", "\xEF\xBF\xBD"},
      {R"(('a\nb\tc\rd',))", "a\nb\tc\rd"},
      {R"(('a\\b\"c',))", "a\\b\"c"},
      {R"(('a\u00',))", std::nullopt},
      {R"(('a\u00zz',))", std::nullopt},
      {R"(('a\',))", std::nullopt},
      {R"(("accepted",))", std::nullopt},
      {"('accepted')", std::nullopt},
      {"('accepted', 'more',)", "accepted', 'more"},
      {"(',)", std::nullopt},
      {"()", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(unwrapGdbusStringTuple(c.printed), c.string) << c.printed;
}

TEST(GvariantStringLiteral, QuotesAndEscapesEveryString) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {"[1]", "'[1]'"},
      {"true", "'true'"},
      {"it's", R"('it\'s')"},
      {R"(a\b)", R"('a\\b')"},
      {"{\"windowUuid\":\"w\"}", "'{\"windowUuid\":\"w\"}'"},
      {"line\nbreak\x01", R"('line\u000abreak\u0001')"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"", "''"},
  };
  for (const Case& c : cases) EXPECT_EQ(gvariantStringLiteral(c.text), c.literal) << c.text;
}

// A client whose gdbus answers from a list and records every command line.
struct ScriptedGdbus {
  std::vector<GdbusCommandResult> answers;
  std::vector<std::vector<std::string>> commands;

  KdeWaylandHelperAppDbusClient client(std::string busName = "org.example.Helper") {
    KdeWaylandHelperAppDbusClientOptions options;
    options.busName = std::move(busName);
    options.activationRetryDelay = std::chrono::milliseconds(1);
    options.runCommand = [this](std::vector<std::string> argv) -> Task<GdbusCommandResult> {
      commands.push_back(argv);
      GdbusCommandResult answer = answers.empty() ? GdbusCommandResult{} : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      co_return answer;
    };
    return KdeWaylandHelperAppDbusClient(options);
  }
};

GdbusCommandResult printed(std::string output) { return GdbusCommandResult{0, std::move(output), ""}; }

TEST(KdeHelperAppDbusClientCalls, UseTheExactCommandLine) {
  ScriptedGdbus gdbus;
  gdbus.answers = {printed("('{\"protocolVersion\":4}',)"), printed("('x',)"), printed("('accepted',)")};
  KdeWaylandHelperAppDbusClient client = gdbus.client();
  runTask(client.hello());
  runTask(client.captureActiveWindow("day/k1", "w-1"));
  runTask(client.acknowledgeEvent("d 1"));
  const std::vector<std::vector<std::string>> expected = {
      {"gdbus", "call", "--session", "--dest", "org.example.Helper", "--object-path", "/App", "--method",
       "org.example.Helper.App.Hello"},
      {"gdbus", "call", "--session", "--timeout", "6", "--dest", "org.example.Helper", "--object-path", "/App",
       "--method", "org.example.Helper.App.CaptureActiveWindow", "'day/k1'", "'{\"windowUuid\":\"w-1\"}'"},
      {"gdbus", "call", "--session", "--dest", "org.example.Helper", "--object-path", "/App", "--method",
       "org.example.Helper.App.AcknowledgeEvent", "'d 1'"},
  };
  EXPECT_EQ(gdbus.commands, expected);
}

TEST(KdeHelperAppDbusClientCalls, HelloRepliesAreReadStrictly) {
  struct Case {
    GdbusCommandResult answer;
    std::optional<std::string> error;
    std::optional<std::int64_t> version;
    bool screenshots;
  };
  const std::vector<Case> cases = {
      {printed("('not json',)"), "malformed hello reply", std::nullopt, false},
      {printed("('[4]',)"), "malformed hello reply", std::nullopt, false},
      {printed("('{\"protocolVersion\":\"4\"}',)"), "hello reply is missing protocolVersion", std::nullopt, false},
      {printed("('{\"protocolVersion\":4,\"appDbusScreenshotCapture\":\"true\"}',)"), std::nullopt, 4, false},
      {printed("('{\"protocolVersion\":4.0,\"appDbusScreenshotCapture\":true}',)"), std::nullopt, 4, true},
      {printed("('{\"protocolVersion\":3}',)"), std::nullopt, 3, false},
      {GdbusCommandResult{1, "", "  Error: boom\n"}, "gdbus exited 1: Error: boom", std::nullopt, false},
      {GdbusCommandResult{4, "", ""}, "gdbus exited 4", std::nullopt, false},
  };
  for (const Case& c : cases) {
    ScriptedGdbus gdbus;
    gdbus.answers = {c.answer};
    KdeWaylandHelperAppHandshake handshake = runTask(gdbus.client().hello());
    EXPECT_EQ(handshake.error, c.error) << c.answer.standardOutput;
    EXPECT_EQ(handshake.protocolVersion, c.version) << c.answer.standardOutput;
    EXPECT_EQ(handshake.screenshotCapture, c.screenshots) << c.answer.standardOutput;
    EXPECT_FALSE(handshake.hello);
    EXPECT_EQ(gdbus.commands.size(), 1u);
  }
}

TEST(KdeHelperAppDbusClientCalls, AnEscapedReplyIsUnescapedBeforeItIsRead) {
  ScriptedGdbus gdbus;
  gdbus.answers = {printed(R"(('{"protocolVersion":4,"lifecycleState":{"kind":"caf\u00e9 \'x\'"}}',))")};
  KdeWaylandHelperAppHandshake handshake = runTask(gdbus.client().hello());
  ASSERT_TRUE(handshake.lifecycleState);
  EXPECT_EQ(handshake.lifecycleState->at("kind"), "caf\xC3\xA9 'x'");
}

TEST(KdeHelperAppDbusClientCalls, AProgramThatCannotStartIsACallFailure) {
  KdeWaylandHelperAppDbusClientOptions options;
  options.runCommand = [](std::vector<std::string>) -> Task<GdbusCommandResult> {
    throw ProcessStartError("gdbus is not on PATH.");
    co_return GdbusCommandResult{};
  };
  KdeWaylandHelperAppHandshake handshake = runTask(KdeWaylandHelperAppDbusClient(options).hello());
  EXPECT_EQ(handshake.error, "gdbus call failed: gdbus is not on PATH.");
}

TEST(KdeHelperAppMonitorLine, OnlyEventSignalsOfTheInterfaceGiveEvents) {
  const std::string iface = "org.example.Helper.App";
  const std::string event =
      R"({"kind":"windowActivated","observedAt":"2026-12-17T08:00:05Z","window":{"resourceClass":"kate","pid":7}})";
  std::optional<KdeWaylandSourceEvent> read =
      kdeHelperAppMonitorLineEvent("/App: org.example.Helper.App.Event ('" + event + "',)", iface);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->resourceClass, "kate");
  const std::vector<std::string> nothing = {
      "Monitoring signals on object /App owned by org.example.Helper",
      "/App: org.example.Other.App.Event ('" + event + "',)",
      "/App: org.example.Helper.App.Event (\"" + event + "\",)",
      "/App: org.example.Helper.App.Event ('{\"kind\":\"nonsense\"}',)",
      "/App: org.example.Helper.App.Event ('not json',)",
  };
  for (const std::string& line : nothing) EXPECT_FALSE(kdeHelperAppMonitorLineEvent(line, iface)) << line;
}

TEST(KdeHelperAppDbusClientCalls, OutputLinesOverTheHelperLimitAreDropped) {
  const std::string script = "head -c " + std::to_string(kKdeHelperOutputLineLimit + 1) +
                             " /dev/zero | tr '\\0' a; echo; echo \"('short',)\"";
  GdbusCommandResult result = runTask(KdeWaylandHelperAppDbusClient::runBoundedCommand({"sh", "-c", script}));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardOutput, "('short',)");
}

TEST(KdeHelperAppBusName, ComesFromTheLinuxConfigurationWhenItIsABusName) {
  struct Case {
    std::string config;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {R"({"kdeHelperAppBusName":"org.example.Helper"})", "org.example.Helper"},
      {R"({"kdeHelperAppBusName":"org.example_1.Helper-App"})", "org.example_1.Helper-App"},
      {R"({"kdeHelperAppBusName":"Helper"})", std::nullopt},
      {R"({"kdeHelperAppBusName":"--session.x"})", std::nullopt},
      {R"({"kdeHelperAppBusName":"org.1example.Helper"})", std::nullopt},
      {R"({"kdeHelperAppBusName":"org..Helper"})", std::nullopt},
      {R"({"kdeHelperAppBusName":"org.example.Helper "})", std::nullopt},
      {R"({"kdeHelperAppBusName":7})", std::nullopt},
      {R"({"appLocalDir":".config/x"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kdeHelperAppBusNameFromLinuxConfig(c.config), c.name) << c.config;
  EXPECT_FALSE(isWellKnownBusName("a." + std::string(254, 'b')));
}

TEST(KdeHelperAppBusName, TheShippedAssetNamesOne) {
  std::ifstream file(qv::testing::sourceDirectory() / "assets" / "config" / "linux.json");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(kdeHelperAppBusNameFromLinuxConfig(text.str()), kDefaultKdeHelperAppBusName);
}

}  // namespace
}  // namespace qv::tracking
