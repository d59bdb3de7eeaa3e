#include "quillvane/services/ai/codex/codex_app_server_factory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/async/run.h"
#include "base/ids/sha256.h"
#include "base/process/process_test_support.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/services/ai/codex/testing/codex_test_session.h"
#include "testing/fakes/temp_dir.h"

namespace qv::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Kind = AiNoteGenerationFailureKind;

void touch(const fs::path& file, fs::perms mode) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n";
  fs::permissions(file, mode);
}

TEST(CodexStartup, SearchPathAndNvmFolders) {
  qv::test::TempDir dir;
  const fs::path nvm = dir.file("nvm");
  for (const char* version : {"v18.19.0", "v20.11.1", "20.11.1", "v20.11", "20.11.1.0", "lts", "v20.11.1-rc"}) {
    fs::create_directories(nvm / "versions" / "node" / version);
  }
  const CodexEnvironment environment = {
      {"Path", "/opt/a::/opt/a/: bin:.:/opt/b"}, {"PATH", "/ignored"}, {"NVM_DIR", nvm.string()}};
  const std::vector<fs::path> expected = {"/opt/a",
                                          "/opt/b",
                                          nvm / "current" / "bin",
                                          nvm / "versions" / "node" / "20.11.1" / "bin",
                                          nvm / "versions" / "node" / "v20.11.1" / "bin",
                                          nvm / "versions" / "node" / "v18.19.0" / "bin"};
  EXPECT_EQ(codexCandidateDirectories(environment), expected);
  // Without NVM_DIR the nvm folder is the one in HOME.
  const CodexEnvironment homeOnly = {{"HOME", dir.path().string()}};
  EXPECT_EQ(codexCandidateDirectories(homeOnly), (std::vector<fs::path>{dir.file(".nvm") / "current" / "bin"}));
}

TEST(CodexStartup, ExecutableNeedsAnExecuteBitAndAnAbsoluteFolder) {
  qv::test::TempDir dir;
  touch(dir.file("plain/codex"), fs::perms(0644));
  touch(dir.file("group/codex"), fs::perms(0610));
  touch(dir.file("other/codex"), fs::perms(0755));
  const CodexEnvironment environment = {
      {"PATH", dir.file("missing").string() + ":" + dir.file("plain").string() + ":" + dir.file("group").string() +
                   ":" + dir.file("other").string()}};
  EXPECT_EQ(resolveCodexExecutable(environment), dir.file("group/codex"));
  // A relative entry names the working directory's contents: never used.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(resolveCodexExecutable({{"PATH", "other:./other:"}}), std::nullopt);
  EXPECT_EQ(codexIsolatedEnvironment("/h", "/nowhere/codex", {{"PATH", "other:/usr/bin:."}}).at("PATH"), "/usr/bin");
  fs::current_path(previous);
  EXPECT_EQ(resolveCodexExecutable({{"PATH", ""}}), std::nullopt);
}

TEST(CodexStartup, NodeRuntimeBesideTheLinkOrInTheGlobalTree) {
  qv::test::TempDir dir;
  // A global install: prefix/lib/node_modules/pkg/bin/codex.js, linked from prefix/bin.
  touch(dir.file("prefix/lib/node_modules/pkg/bin/codex.js"), fs::perms(0755));
  touch(dir.file("prefix/bin/node"), fs::perms(0755));
  fs::create_directories(dir.file("links"));
  fs::create_symlink(dir.file("prefix/lib/node_modules/pkg/bin/codex.js"), dir.file("links/codex"));
  EXPECT_EQ(codexNodeRuntimeDirectory(dir.file("links/codex")), dir.file("prefix/bin"));
  touch(dir.file("links/node"), fs::perms(0755));
  EXPECT_EQ(codexNodeRuntimeDirectory(dir.file("links/codex")), dir.file("links"));
  touch(dir.file("alone/codex"), fs::perms(0755));
  EXPECT_EQ(codexNodeRuntimeDirectory(dir.file("alone/codex")), std::nullopt);
  const auto environment = codexIsolatedEnvironment("/h", dir.file("links/codex"), {{"PATH", "/usr/bin"}});
  EXPECT_EQ(environment.at("PATH"), dir.file("links").string() + ":/usr/bin");
}

TEST(CodexStartup, ChildEnvironmentCarriesOnlyWhatItNeeds) {
  qv::test::TempDir dir;
  const std::string longBus = "unix:path=/" + std::string(4086, 'x');
  ASSERT_EQ(longBus.size(), 4097u);
  struct Row {
    const char* name;
    CodexEnvironment parent;
    std::map<std::string, std::string> expected;
  };
  const std::map<std::string, std::string> homes = {{"CODEX_HOME", "/h"}, {"HOME", "/h"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(homes.begin(), homes.end());
    return extra;
  };
  const Row rows[] = {
      {"nothing", {}, homes},
      {"copied and dropped",
       {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", ""}, {"TMPDIR", "/t"}, {"SECRET_TOKEN", "x"}, {"HOME", "/real"},
        {"XDG_RUNTIME_DIR", dir.path().string()}},
       with({{"LANG", "de_DE.UTF-8"}, {"TMPDIR", "/t"}, {"XDG_RUNTIME_DIR", dir.path().string()}})},
      {"runtime dir missing or relative", {{"XDG_RUNTIME_DIR", dir.file("gone").string()}}, homes},
      {"tcp bus", {{"DBUS_SESSION_BUS_ADDRESS", "tcp:host=localhost,port=1"}}, homes},
      {"mixed bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/a;tcp:host=x"}}, homes},
      {"long bus", {{"DBUS_SESSION_BUS_ADDRESS", longBus}}, homes},
      {"two unix buses",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/a;unix:abstract=b"}},
       with({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/a;unix:abstract=b"}})},
      {"mixed-case path", {{"pAtH", "/usr/bin:/bin"}}, with({{"PATH", "/usr/bin:/bin"}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(codexIsolatedEnvironment("/h", "/nowhere/codex", row.parent), row.expected);
  }
}

TEST(CodexStartup, VersionText) {
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"codex-cli 0.77.0\n", "0.77.0"}, {"  1.2.3  ", "1.2.3"},      {"codex-cli\t10.20.30", "10.20.30"},
      {"codex-cli 1.2.3-beta", {}},     {"1.2.3.4", {}},             {"codex-cli 1.2.3\nmore text", {}},
      {"codex-cli1.2.3", {}},           {"Codex-cli 1.2.3", {}},     {"", {}},
      {"1.2", {}},
  };
  for (const auto& [text, version] : rows) EXPECT_EQ(parseCodexVersion(text), version) << text;
}

struct FactoryWorld {
  explicit FactoryWorld(const Json& scenario = Json::object()) : fake(scenario) {}
  ProcessCodexAppServerSessionFactory factory(Duration budget = kCodexStartupBudget) const {
    ProcessCodexAppServerSessionFactory::Options options;
    options.dataDirectory = data.path();
    options.environment = {{"PATH", fake.bin().string() + ":/usr/bin"},
                           {"LANG", "C.UTF-8"},
                           {"QV_SHOULD_NOT_LEAK", "1"},
                           {"HOME", data.path().string()}};
    options.budget = budget;
    return ProcessCodexAppServerSessionFactory(options);
  }
  bool everyRecordedChildEnded() const {
    for (const auto& record : fake.records()) {
      if (!qv::test::processEndsWithin(record["pid"].get<int>(), 0ms)) return false;
    }
    return true;
  }
  qv::test::InstalledFakeCodex fake;
  qv::test::TempDir data;
};

TEST(CodexStartup, StartsTheChildLockedDownInTheProfileHome) {
  FactoryWorld world;
  auto session = runTask(world.factory().start("profile-1"));
  const fs::path home = world.data.file("codex-app-server") / sha256Hex("profile-1");
  EXPECT_EQ(session->codexHome(), home.string());
  EXPECT_EQ(session->workingDirectory(), (home / "work").string());
  EXPECT_EQ(fs::status(home).permissions(), fs::perms::owner_all);
  EXPECT_EQ(runTask(session->request("initialize", Json::object())).value("codexHome", ""), home.string());
  runTask(session->close());
  const auto records = world.fake.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["argv"], Json::array({"--version"}));
  const auto& argv = records[1]["argv"];
  ASSERT_EQ(argv.size(), 97u);
  EXPECT_EQ(argv[0], "app-server");
  EXPECT_EQ(argv[4], "model_provider=\"openai\"");
  EXPECT_EQ(argv[10], "chatgpt_base_url=\"https://chatgpt.com/backend-api\"");
  EXPECT_EQ(argv[14], "developer_instructions=\"\"");
  EXPECT_EQ(argv[18], "project_doc_max_bytes=0");
  EXPECT_EQ(argv[26], "analytics.enabled=false");
  EXPECT_EQ(argv[25], "-c");
  EXPECT_EQ(argv[29], "--disable");
  EXPECT_EQ(argv[30], "shell_tool");
  EXPECT_EQ(argv[96], "tool_suggest");
  const Json expectedEnvironment = {{"CODEX_HOME", home.string()},
                                    {"HOME", home.string()},
                                    {"LANG", "C.UTF-8"},
                                    {"PATH", world.fake.bin().string() + ":/usr/bin"}};
  EXPECT_EQ(records[1]["env"], expectedEnvironment);
  EXPECT_TRUE(world.everyRecordedChildEnded());
  // Another profile gets another home; the same key the same one.
  auto other = runTask(world.factory().start("profile-2"));
  EXPECT_NE(other->codexHome(), home.string());
  runTask(other->close());
  EXPECT_EQ(codexHomeDirectory("/d", "profile-1"), codexHomeDirectory("/d", "profile-1"));
}

TEST(CodexStartup, LogsTheResolvedExecutableOncePerStart) {
  FactoryWorld world;
  std::ostringstream out;
  auto logger = createConsoleLogger(out);
  ProcessCodexAppServerSessionFactory::Options options = world.factory().options();
  options.log = [logger] { return logger; };
  ProcessCodexAppServerSessionFactory factory(options);
  for (const char* profile : {"p1", "p2"}) runTask(runTask(factory.start(profile))->close());
  const std::string text = out.str();
  const std::string line = "[CODEX] event=executable_resolved path=" + world.fake.executable().string();
  const auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  const auto second = text.find(line, first + 1);
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_EQ(text.find(line, second + 1), std::string::npos) << text;
}

TEST(CodexStartup, RefusedStarts) {
  struct Row {
    const char* name;
    Json scenario;
    const char* profile;
    Kind kind;
  };
  const Row rows[] = {
      {"version with a suffix", {{"version_output", "codex-cli 1.2.3-beta\n"}}, "p", Kind::runtimeUnsupported},
      {"version with a second line", {{"version_output", "codex-cli 1.2.3\nupdate available\n"}}, "p",
       Kind::runtimeUnsupported},
      {"version exits non-zero", {{"version_exit", 2}}, "p", Kind::runtimeUnsupported},
      {"empty profile", Json::object(), "  ", Kind::invalidConfiguration},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FactoryWorld world(row.scenario);
    EXPECT_EQ(test::failureKindOf(world.factory().start(row.profile)), row.kind);
    EXPECT_TRUE(world.everyRecordedChildEnded());
  }
  FactoryWorld world;
  fs::remove(world.fake.executable());
  EXPECT_EQ(test::failureKindOf(world.factory().start("p")), Kind::runtimeUnavailable);

  // The shared service before the application named its data directory.
  FactoryWorld unconfigured;
  ProcessCodexAppServerSessionFactory::Options options = unconfigured.factory().options();
  const fs::path here = fs::current_path();
  for (const fs::path& directory : {fs::path(), fs::path("data")}) {
    options.dataDirectory = directory;
    EXPECT_EQ(test::failureKindOf(ProcessCodexAppServerSessionFactory(options).start("p")),
              Kind::invalidConfiguration);
  }
  EXPECT_FALSE(fs::exists(here / "codex-app-server"));
  EXPECT_FALSE(fs::exists(here / "data" / "codex-app-server"));
  EXPECT_TRUE(unconfigured.fake.records().empty());
}

TEST(CodexStartup, StartOverBudgetIsCancelledAndReapsItsChildren) {
  FactoryWorld world({{"version_delay_ms", 5000}, {"ignore_sigterm", true}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test::failureKindOf(world.factory(500ms).start("p")), Kind::runtimeUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  ASSERT_EQ(world.fake.records().size(), 1u);
  EXPECT_TRUE(world.everyRecordedChildEnded());
}

TEST(CodexStartup, VersionProbeOfACancelledStartLeavesNoChild) {
  FactoryWorld world({{"version_delay_ms", 5000}, {"ignore_sigterm", true}});
  const std::map<std::string, std::string> environment = {{"PATH", "/usr/bin"}};
  // Cancelled before the probe: nothing is started.
  CodexStartup before;
  before.cancel();
  EXPECT_EQ(test::failureKindOf(probeCodexVersion(environment, world.fake.executable(), before, world.data.path())),
            Kind::runtimeUnavailable);
  EXPECT_TRUE(world.fake.records().empty());
  // Cancelled while the probe runs: its child is reaped, SIGTERM or not.
  CodexStartup during(300ms);
  EXPECT_EQ(test::failureKindOf(probeCodexVersion(environment, world.fake.executable(), during, world.data.path())),
            Kind::runtimeUnavailable);
  runTask(during.drainCleanup());
  ASSERT_EQ(world.fake.records().size(), 1u);
  EXPECT_TRUE(world.everyRecordedChildEnded());
}

TEST(CodexStartup, CleanupsRunOnceInOrderAndLateOnesAtOnce) {
  CodexStartup startup;
  std::vector<int> ran;
  auto cleanup = [&ran](int n) {
    return [&ran, n]() -> Task<void> {
      ran.push_back(n);
      if (n == 2) throw std::runtime_error("stuck");
      co_return;
    };
  };
  startup.own(cleanup(1));
  startup.own(cleanup(2));
  startup.cancel();
  startup.cancel();
  startup.own(cleanup(3));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(test::failureKindOf(startup.drainCleanup()), Kind::runtimeUnavailable);
  EXPECT_EQ(runTask(startup.cleanupFailure()).kind(), Kind::runtimeUnavailable);
  EXPECT_THROW(startup.check(), AiNoteGenerationException);
  EXPECT_EQ(test::failureKindOf(startup.run([]() -> Task<void> { co_return; }())), Kind::runtimeUnavailable);
}

}  // namespace
}  // namespace qv::ai
