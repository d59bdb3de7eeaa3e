#include "quillvane/config/app_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "base/async/run.h"
#include "tracking_linux_host_integration/loopback_protocol.h"
#include "base/async/virtual_scheduler.h"
#include "base/env/environment.h"
#include "base/fs/atomic_file.h"
#include "base/fs/file_error.h"
#include "quillvane/config/app_config_errors.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A common asset with every required key; cases patch it.
ConfigJson baseCommonAsset() {
  return ConfigJson::parse(R"({
    "website": "https://site.example.invalid",
    "getQuillvaneLink": "https://site.example.invalid/get",
    "supportMail": "support@example.invalid",
    "infoMail": "info@example.invalid",
    "appcastUrl": "https://updates.example.invalid/appcast.xml",
    "reachoutBaseUrl": "https://reachout.example.invalid",
    "backendAccountBaseUrl": "https://account.example.invalid",
    "backendPortalBaseUrl": "https://portal.example.invalid",
    "backendSyncBaseUrl": "https://sync.example.invalid",
    "dbFileName": "local.sqlite",
    "metaDbFileName": "meta.sqlite",
    "logFileName": "quillvane.log",
    "codex": {"chatGptHost": "chat.example.invalid", "authHost": "login.example.invalid"},
    "aiProviders": {"openAiApiHost": "models.example.invalid", "anthropicApiHost": "messages.example.invalid"},
    "integrations": {"jira": {
      "baseUrl": "https://jira.example.invalid", "authBaseUrl": "https://auth.example.invalid",
      "clientId": "client", "redirectUri": "http://127.0.0.1:1/callback",
      "scopes": ["read", "write"], "oauthProxyDomain": "proxy.example.invalid",
      "oauthProxyTokenPath": "/token", "oauthProxyRefreshPath": "/refresh"}}
  })");
}

class AppConfigTest : public ::testing::Test {
 protected:
  AppConfigTest() {
    environment_.set("HOME", home().string());
    writeAssets(baseCommonAsset().dump(), R"({"appLocalDir": ".config/quillvane"})", R"({"0.1.0": ["First."]})");
  }

  fs::path home() const { return temp_.path() / "home"; }

  // Rows name places in the test's own directory as "$TEMP".
  std::string withTemp(std::string text) const {
    for (std::size_t at; (at = text.find("$TEMP")) != std::string::npos;) text.replace(at, 5, temp_.path().string());
    return text;
  }

  void writeAssets(const std::string& common, const std::string& linuxAsset, const std::string& releaseNotes) {
    writeAsset("common.json", common);
    writeAsset("linux.json", linuxAsset);
    writeAsset("releaseNotes.json", releaseNotes);
  }

  void writeAsset(const std::string& name, const std::string& text) {
    fs::create_directories(temp_.path() / "bundle" / "assets" / "config");
    writeFileAtomically(temp_.path() / "bundle" / "assets" / "config" / name, text);
  }

  AppConfig init(const fs::path& executableDirectory = "/opt/quillvane") {
    DirectoryAssetBundle assets(temp_.path() / "bundle");
    VirtualScheduler scheduler;
    return runTaskVirtual(scheduler, AppConfig::init(assets, environment_, executableDirectory));
  }

  test::TempDir temp_;
  FakeEnvironment environment_;
};

struct MergeCase {
  std::string name;
  std::function<void(ConfigJson& common)> patchCommon;
  std::string linuxAsset;
  std::optional<std::string> snapRealHome;
  std::function<void(const AppConfig& config, const fs::path& home)> check;
};

void PrintTo(const MergeCase& row, std::ostream* out) { *out << row.name; }

class AppConfigMergeTest : public AppConfigTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(AppConfigMergeTest, ReadsTheAssetsByTheMergeRules) {
  const MergeCase& row = GetParam();
  ConfigJson common = baseCommonAsset();
  if (row.patchCommon) row.patchCommon(common);
  writeAssets(common.dump(), withTemp(row.linuxAsset), "{}");
  if (row.snapRealHome) environment_.set("SNAP_REAL_HOME", withTemp(*row.snapRealHome));
  row.check(init(), home());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AppConfigMergeTest,
    ::testing::Values(
        MergeCase{"DebugKeyNeverReplacesItsBase",
                  [](ConfigJson& c) { c["dbFileNameDebug"] = "local-debug.sqlite"; },
                  R"({"appLocalDir": "data", "logFileNameDebug": "debug.log"})", std::nullopt,
                  [](const AppConfig& config, const fs::path& home) {
                    EXPECT_EQ(config.dbFilePath(), home / "data" / "local.sqlite");
                    EXPECT_EQ(config.logFilePath(), home / "data" / "quillvane.log");
                  }},
        MergeCase{"AbsentSyncIntervalIs120", [](ConfigJson& c) { c.erase("syncIntervalSeconds"); },
                  R"({"appLocalDir": "data"})", std::nullopt,
                  [](const AppConfig& config, const fs::path&) { EXPECT_EQ(config.syncIntervalSeconds(), 120); }},
        MergeCase{"NullSyncIntervalIs120", [](ConfigJson& c) { c["syncIntervalSeconds"] = nullptr; },
                  R"({"appLocalDir": "data"})", std::nullopt,
                  [](const AppConfig& config, const fs::path&) { EXPECT_EQ(config.syncIntervalSeconds(), 120); }},
        MergeCase{"SyncIntervalOfTheLinuxAssetIsIgnored", nullptr,
                  R"({"appLocalDir": "data", "syncIntervalSeconds": 30})", std::nullopt,
                  [](const AppConfig& config, const fs::path&) { EXPECT_EQ(config.syncIntervalSeconds(), 120); }},
        MergeCase{"SyncIntervalOfTheCommonAssetCounts", [](ConfigJson& c) { c["syncIntervalSeconds"] = 45; },
                  R"({"appLocalDir": "data"})", std::nullopt,
                  [](const AppConfig& config, const fs::path&) { EXPECT_EQ(config.syncIntervalSeconds(), 45); }},
        MergeCase{"CommonKeysOfTheLinuxAssetAreIgnored", nullptr,
                  R"({"appLocalDir": "data", "backendSyncBaseUrl": "https://other.invalid", "dbFileName": "x.db"})",
                  std::nullopt,
                  [](const AppConfig& config, const fs::path& home) {
                    EXPECT_EQ(config.backendSyncBaseUrl(), "https://sync.example.invalid");
                    EXPECT_EQ(config.dbFilePath(), home / "data" / "local.sqlite");
                  }},
        MergeCase{"AbsoluteLinuxDataDirectoryReplacesHome", nullptr,
                  R"({"appLocalDir": "$TEMP/absolute-root"})", std::nullopt,
                  [](const AppConfig& config, const fs::path& home) {
                    EXPECT_EQ(config.appLocalDir(), home.parent_path() / "absolute-root");
                    EXPECT_TRUE(fs::is_directory(home.parent_path() / "absolute-root"));
                  }},
        MergeCase{"DataDirectoryOfTheCommonAssetHasNoEffect", [](ConfigJson& c) { c["appLocalDir"] = "common-dir"; },
                  R"({"appLocalDir": "linux-dir"})", std::nullopt,
                  [](const AppConfig& config, const fs::path& home) {
                    EXPECT_EQ(config.appLocalDir(), home / "linux-dir");
                  }},
        MergeCase{"NullLinuxDataDirectoryIsTheHomeItself", [](ConfigJson& c) { c["appLocalDir"] = "common-dir"; },
                  R"({"appLocalDir": null})", std::nullopt,
                  [](const AppConfig& config, const fs::path& home) { EXPECT_EQ(config.appLocalDir(), home / ""); }},
        MergeCase{"SnapRealHomeHoldsTheDataRoot", nullptr, R"({"appLocalDir": ".config/quillvane"})",
                  std::string("$TEMP/snap-home"),
                  [](const AppConfig& config, const fs::path& home) {
                    EXPECT_EQ(config.appLocalDir(), home.parent_path() / "snap-home" / ".config/quillvane");
                  }},
        MergeCase{"AutotrackingObjectsMergeWithLinuxWinning",
                  [](ConfigJson& c) {
                    c["autotracking"] = ConfigJson::parse(
                        R"({"reviewPresets": {"precise": {"a": 1}, "balanced": {"b": 1}, "flow": {}},
                            "screenshotRetentionDays": 42, "list": [1, 2, 3]})");
                  },
                  R"({"appLocalDir": "data", "autotracking": {"reviewPresets": {"precise": {"a": 2, "c": 3}},
                      "list": [9], "screenshotMinIntervalMs": 5000}})",
                  std::nullopt,
                  [](const AppConfig& config, const fs::path&) {
                    ASSERT_FALSE(config.autotrackingPresets().isDefault());
                    const ConfigJson& merged = *config.autotrackingPresets().configured();
                    EXPECT_EQ(merged.dump(),
                              R"({"reviewPresets":{"precise":{"a":2,"c":3},"balanced":{"b":1},"flow":{}},)"
                              R"("screenshotRetentionDays":42,"list":[9],"screenshotMinIntervalMs":5000})");
                  }},
        MergeCase{"NoAutotrackingAnywhereGivesTheDefaults", nullptr, R"({"appLocalDir": "data"})", std::nullopt,
                  [](const AppConfig& config, const fs::path&) {
                    EXPECT_EQ(&config.autotrackingPresets(),
                              QuillvaneAutotrackingPresetConfiguration::defaults().get());
                  }},
        MergeCase{"OptionalActionUrlOverrideIsRead",
                  [](ConfigJson& c) { c["hostIntegrationActionUrlOverride"] = "https://action.invalid"; },
                  R"({"appLocalDir": "data"})", std::nullopt,
                  [](const AppConfig& config, const fs::path&) {
                    EXPECT_EQ(config.hostIntegrationActionUrlOverride(), "https://action.invalid");
                  }}),
    [](const auto& info) { return info.param.name; });

TEST_F(AppConfigTest, ReadsEveryValueOfTheCommonAsset) {
  const AppConfig config = init();
  const fs::path root = home() / ".config/quillvane";
  EXPECT_EQ(config.appLocalDir(), root);
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(config.dbFilePath(), root / "local.sqlite");
  EXPECT_EQ(config.metaDbFilePath(), root / "meta.sqlite");
  EXPECT_EQ(config.logFilePath(), root / "quillvane.log");
  EXPECT_EQ(config.iconPath(), fs::path("assets/img/icon.png"));
  EXPECT_EQ(config.website(), "https://site.example.invalid");
  EXPECT_EQ(config.getQuillvaneLink(), "https://site.example.invalid/get");
  EXPECT_EQ(config.supportMail(), "support@example.invalid");
  EXPECT_EQ(config.infoMail(), "info@example.invalid");
  EXPECT_EQ(config.appcastUrl(), "https://updates.example.invalid/appcast.xml");
  EXPECT_EQ(config.hostIntegrationActionUrlOverride(), std::nullopt);
  EXPECT_EQ(config.reachoutBaseUrl(), "https://reachout.example.invalid");
  EXPECT_EQ(config.backendAccountBaseUrl(), "https://account.example.invalid");
  EXPECT_EQ(config.backendPortalBaseUrl(), "https://portal.example.invalid");
  EXPECT_EQ(config.backendSyncBaseUrl(), "https://sync.example.invalid");
  EXPECT_EQ(config.releaseNotes().dump(), R"({"0.1.0":["First."]})");
  const JiraAuthConfig expected{"https://jira.example.invalid", "https://auth.example.invalid", "client",
                                "http://127.0.0.1:1/callback", {"read", "write"}, "proxy.example.invalid",
                                "/token", "/refresh"};
  EXPECT_EQ(config.integrations().jira, expected);
  EXPECT_EQ(config.codex(), (CodexHostsConfig{"chat.example.invalid", "login.example.invalid"}));
  EXPECT_EQ(config.aiProviders(), (AiProviderHostsConfig{"models.example.invalid", "messages.example.invalid"}));
}

TEST_F(AppConfigTest, IconPathIsAbsoluteInsideASnap) {
  environment_.set("SNAP", "/snap/quillvane/12");
  EXPECT_EQ(init("/snap/quillvane/12/bin").iconPath(), fs::path("/snap/quillvane/12/bin/data/assets/img/icon.png"));
}

struct FailureCase {
  std::string name;
  std::string common;
  std::string linuxAsset;
  std::string releaseNotes;
  enum Kind { type, format } kind;
  std::string message;
};

void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class AppConfigFailureTest : public AppConfigTest, public ::testing::WithParamInterface<FailureCase> {};

std::string commonWith(const std::function<void(ConfigJson&)>& patch) {
  ConfigJson common = baseCommonAsset();
  patch(common);
  return common.dump();
}

TEST_P(AppConfigFailureTest, RefusesTheAssets) {
  const FailureCase& row = GetParam();
  writeAssets(row.common, row.linuxAsset, row.releaseNotes);
  try {
    init();
    FAIL() << "init succeeded";
  } catch (const AppConfigTypeError& error) {
    EXPECT_EQ(row.kind, FailureCase::type) << error.what();
    EXPECT_THAT(error.what(), HasSubstr(row.message));
  } catch (const AppConfigFormatError& error) {
    EXPECT_EQ(row.kind, FailureCase::format) << error.what();
    EXPECT_THAT(error.what(), HasSubstr(row.message));
  }
}

const std::string kLinux = R"({"appLocalDir": "data"})";

INSTANTIATE_TEST_SUITE_P(
    Rows, AppConfigFailureTest,
    ::testing::Values(
        FailureCase{"CommonNotJson", "{", kLinux, "{}", FailureCase::format, "common.json is not valid JSON"},
        FailureCase{"CommonNotAnObject", "[]", kLinux, "{}", FailureCase::type, "common.json must hold a JSON object"},
        FailureCase{"LinuxNotAnObject", baseCommonAsset().dump(), "\"data\"", "{}", FailureCase::type,
                    "linux.json must hold a JSON object"},
        FailureCase{"ReleaseNotesNotAnObject", baseCommonAsset().dump(), kLinux, "[]", FailureCase::type,
                    "releaseNotes.json must hold a JSON object"},
        FailureCase{"RequiredKeyMissing", commonWith([](ConfigJson& c) { c.erase("backendPortalBaseUrl"); }), kLinux,
                    "{}", FailureCase::type, "\"backendPortalBaseUrl\" is missing"},
        FailureCase{"RequiredKeyOnlyAsDebugVariant",
                    commonWith([](ConfigJson& c) {
                      c["websiteDebug"] = c["website"];
                      c.erase("website");
                    }),
                    kLinux, "{}", FailureCase::type, "\"website\" is missing"},
        FailureCase{"RequiredKeyOfWrongType", commonWith([](ConfigJson& c) { c["supportMail"] = 7; }), kLinux, "{}",
                    FailureCase::type, "\"supportMail\" must be a string"},
        FailureCase{"JiraKeyMissing", commonWith([](ConfigJson& c) { c["integrations"]["jira"].erase("clientId"); }),
                    kLinux, "{}", FailureCase::type, "\"integrations.jira.clientId\" is missing"},
        FailureCase{"JiraScopesNotAList",
                    commonWith([](ConfigJson& c) { c["integrations"]["jira"]["scopes"] = "read write"; }), kLinux,
                    "{}", FailureCase::type, "\"integrations.jira.scopes\" must be a list of strings"},
        FailureCase{"JiraScopeNotAString",
                    commonWith([](ConfigJson& c) { c["integrations"]["jira"]["scopes"] = ConfigJson::array({"a", 1}); }),
                    kLinux, "{}", FailureCase::type, "\"integrations.jira.scopes\" must be a list of strings"},
        FailureCase{"CodexHostMissing", commonWith([](ConfigJson& c) { c["codex"].erase("authHost"); }), kLinux,
                    "{}", FailureCase::type, "\"codex.authHost\" is missing"},
        FailureCase{"AiProviderHostMissing",
                    commonWith([](ConfigJson& c) { c["aiProviders"].erase("anthropicApiHost"); }), kLinux, "{}",
                    FailureCase::type, "\"aiProviders.anthropicApiHost\" is missing"},
        FailureCase{"CodexMissing", commonWith([](ConfigJson& c) { c.erase("codex"); }), kLinux, "{}",
                    FailureCase::type, "\"codex\" is missing"},
        FailureCase{"SyncIntervalAsText", commonWith([](ConfigJson& c) { c["syncIntervalSeconds"] = "120"; }), kLinux,
                    "{}", FailureCase::type, "\"syncIntervalSeconds\" must be an integer or null"},
        FailureCase{"SyncIntervalAsFraction", commonWith([](ConfigJson& c) { c["syncIntervalSeconds"] = 1.5; }),
                    kLinux, "{}", FailureCase::type, "\"syncIntervalSeconds\" must be an integer or null"},
        FailureCase{"DataDirectoryOfWrongType", baseCommonAsset().dump(), R"({"appLocalDir": 3})", "{}",
                    FailureCase::type, "\"appLocalDir\" must be a string or null"},
        FailureCase{"AutotrackingAsArray", baseCommonAsset().dump(), R"({"appLocalDir": "d", "autotracking": []})", "{}",
                    FailureCase::format,
                    "Invalid Autotracking configuration for linux: the top-level \"autotracking\" value must be a "
                    "JSON object."},
        FailureCase{"AutotrackingWithoutPresets", baseCommonAsset().dump(),
                    R"({"appLocalDir": "d", "autotracking": {"reviewPresets": 1}})", "{}", FailureCase::format,
                    "Invalid Autotracking configuration for linux: reviewPresets must be a JSON object containing "
                    "precise, balanced, and flow"},
        FailureCase{"AutotrackingWithAnExtraPreset", baseCommonAsset().dump(),
                    R"({"appLocalDir": "d", "autotracking": {"reviewPresets":
                        {"precise": {}, "balanced": {}, "flow": {}, "custom": {}}}})",
                    "{}", FailureCase::format,
                    "Invalid Autotracking configuration for linux: reviewPresets must contain exactly precise, "
                    "balanced, and flow; received precise, balanced, flow, custom"}),
    [](const auto& info) { return info.param.name; });

TEST_F(AppConfigTest, MissingAssetFailsWithTheLoadersError) {
  fs::remove(temp_.path() / "bundle" / "assets" / "config" / "linux.json");
  EXPECT_THROW(init(), FileError);
}

TEST_F(AppConfigTest, HomeMustBeSetEvenInsideASnap) {
  environment_.unset("HOME");
  environment_.set("SNAP_REAL_HOME", home().string());
  EXPECT_THROW(init(), HomeDirectoryUnavailableError);
}

TEST_F(AppConfigTest, DataRootThatCannotBeCreatedFailsWithItsPath) {
  fs::create_directories(home() / ".config");
  writeFileAtomically(home() / ".config" / "quillvane", "a file where the data root belongs");
  try {
    init();
    FAIL() << "init succeeded";
  } catch (const FileError& error) {
    EXPECT_EQ(error.path(), home() / ".config/quillvane");
  }
}

TEST(DeepMergeTest, MergesObjectsAndReplacesEverythingElse) {
  struct Row {
    const char* base;
    const char* override;
    const char* expected;
  };
  const Row rows[] = {
      {R"({"a":1,"b":2})", R"({"b":3,"c":4})", R"({"a":1,"b":3,"c":4})"},
      {R"({"n":{"x":1,"y":{"z":1}}})", R"({"n":{"y":{"w":2},"v":3}})", R"({"n":{"x":1,"y":{"z":1,"w":2},"v":3}})"},
      {R"({"list":[1,2,3]})", R"({"list":[4]})", R"({"list":[4]})"},
      {R"({"n":{"x":1}})", R"({"n":null})", R"({"n":null})"},
      {R"({"n":null})", R"({"n":{"x":1}})", R"({"n":{"x":1}})"},
      {R"({"n":{"x":1}})", R"({"n":[1]})", R"({"n":[1]})"},
      {R"({"z":1,"a":2})", R"({"m":3,"z":4})", R"({"z":4,"a":2,"m":3})"},
      {R"({"a":1})", R"({})", R"({"a":1})"},
  };
  for (const Row& row : rows) {
    const ConfigJson base = ConfigJson::parse(row.base);
    const ConfigJson override = ConfigJson::parse(row.override);
    EXPECT_EQ(deepMerge(base, override).dump(), row.expected) << row.base << " + " << row.override;
    EXPECT_EQ(base.dump(), ConfigJson::parse(row.base).dump());
    EXPECT_EQ(override.dump(), ConfigJson::parse(row.override).dump());
  }
}

TEST(NormalizeDebugOverridesTest, DropsOnlyTopLevelKeysEndingInDebug) {
  const ConfigJson input = ConfigJson::parse(
      R"({"dbFileName":"a","dbFileNameDebug":"b","Debug":1,"debug":2,"Debu":3,"xDebugx":4,"apiDEBUG":5,
          "nested":{"innerDebug":6}})");
  EXPECT_EQ(normalizeDebugOverrides(input).dump(),
            R"({"dbFileName":"a","debug":2,"Debu":3,"xDebugx":4,"apiDEBUG":5,"nested":{"innerDebug":6}})");
}

class ForProfileTest : public AppConfigTest {};

constexpr char kProfileId[] = "p_0f8fad5b-d9cb-469f-a165-70867728950e";

TEST_F(ForProfileTest, PutsTheFilesDirectlyIntoTheProfileDirectory) {
  ConfigJson common = baseCommonAsset();
  common["dbFileName"] = "databases/local.sqlite";
  writeAssets(common.dump(), R"({"appLocalDir": "root"})", "{}");
  const AppConfig device = init();
  const AppConfig profile = device.forProfile(kProfileId);
  const fs::path directory = home() / "root" / "profiles" / kProfileId;
  EXPECT_EQ(profile.appLocalDir(), directory);
  EXPECT_EQ(profile.dbFilePath(), directory / "local.sqlite");
  EXPECT_EQ(profile.metaDbFilePath(), directory / "meta.sqlite");
  EXPECT_EQ(profile.logFilePath(), directory / "quillvane.log");
  EXPECT_EQ(profile.backendSyncBaseUrl(), device.backendSyncBaseUrl());
  EXPECT_FALSE(fs::exists(directory));
}

TEST_F(ForProfileTest, TwoCallsGiveEqualPathsAndShareEveryOtherField) {
  const AppConfig device = init();
  const AppConfig first = device.forProfile(kProfileId);
  const AppConfig second = device.forProfile(kProfileId);
  EXPECT_EQ(first.appLocalDir(), second.appLocalDir());
  EXPECT_EQ(first.dbFilePath(), second.dbFilePath());
  EXPECT_EQ(first.sharedReleaseNotes(), device.sharedReleaseNotes());
  EXPECT_EQ(second.sharedReleaseNotes(), device.sharedReleaseNotes());
  EXPECT_EQ(first.sharedIntegrations(), second.sharedIntegrations());
  EXPECT_EQ(first.sharedAutotrackingPresets(), second.sharedAutotrackingPresets());
}

TEST_F(ForProfileTest, RefusesIdsThatAreNotProfileIds) {
  const AppConfig device = init();
  const char* refused[] = {
      "",
      "p_",
      "..",
      "../p_0f8fad5b-d9cb-469f-a165-70867728950e",
      "p_0f8fad5b-d9cb-469f-a165-70867728950e/..",
      "p_0f8fad5b-d9cb-469f-a165-70867728950e/../../x",
      "p_../../../../etc/passwd-aaaaaaaaaaaaaaaaaaa",
      "p_0F8FAD5B-D9CB-469F-A165-70867728950E",
      "p_0f8fad5b-d9cb-169f-a165-70867728950e",
      "p_0f8fad5b-d9cb-469f-c165-70867728950e",
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "q_0f8fad5b-d9cb-469f-a165-70867728950e",
      "p_0f8fad5b-d9cb-469f-a165-70867728950e\n",
      "p_0f8fad5bxd9cbx469fxa165x70867728950e",
  };
  for (const char* id : refused) EXPECT_THROW(device.forProfile(id), InvalidProfileIdError) << id;
}

TEST_F(AppConfigTest, BaseUrlsCanBePointedElsewhere) {
  const AppConfig config = init().withBaseUrls({.backendAccountBaseUrl = "http://127.0.0.1:9001",
                                                .backendSyncBaseUrl = "http://127.0.0.1:9002",
                                                .jiraAuthBaseUrl = "http://127.0.0.1:9003",
                                                .jiraRedirectUri = "http://127.0.0.1:9004/callback",
                                                .anthropicApiHost = "127.0.0.1:9005"});
  EXPECT_EQ(config.aiProviders(), (AiProviderHostsConfig{"models.example.invalid", "127.0.0.1:9005"}));
  EXPECT_EQ(config.backendAccountBaseUrl(), "http://127.0.0.1:9001");
  EXPECT_EQ(config.backendSyncBaseUrl(), "http://127.0.0.1:9002");
  EXPECT_EQ(config.backendPortalBaseUrl(), "https://portal.example.invalid");
  EXPECT_EQ(config.integrations().jira.authBaseUrl, "http://127.0.0.1:9003");
  EXPECT_EQ(config.integrations().jira.baseUrl, "https://jira.example.invalid");
  EXPECT_EQ(config.integrations().jira.redirectUri, "http://127.0.0.1:9004/callback");
}

// The assets the application ships.
TEST(ShippedAssetsTest, ParseAndCarryEveryKeyTheConfigurationReads) {
  test::TempDir temp;
  FakeEnvironment environment({{"HOME", temp.path().string()}});
  DirectoryAssetBundle assets(qv::testing::sourceDirectory());
  VirtualScheduler scheduler;
  const AppConfig config = runTaskVirtual(scheduler, AppConfig::init(assets, environment));

  const ConfigJson common = ConfigJson::parse(readFile(qv::testing::sourceDirectory() / kCommonConfigAsset));
  for (const char* key : {"dbFileName", "metaDbFileName", "logFileName", "syncIntervalSeconds",
                          "hostIntegrationActionUrlOverride"}) {
    EXPECT_TRUE(common.contains(key)) << key;
  }
  const ConfigJson linuxAsset = ConfigJson::parse(readFile(qv::testing::sourceDirectory() / kLinuxConfigAsset));
  EXPECT_TRUE(linuxAsset.contains("appLocalDir"));

  EXPECT_EQ(config.appLocalDir(), temp.path() / ".config/quillvane");
  EXPECT_EQ(config.syncIntervalSeconds(), 120);
  EXPECT_TRUE(config.releaseNotes().is_object());
  EXPECT_FALSE(config.integrations().jira.scopes.empty());
  // A build never reaches a real host by accident.
  for (const std::string& url :
       {config.website(), config.getQuillvaneLink(), config.appcastUrl(), config.reachoutBaseUrl(),
        config.backendAccountBaseUrl(), config.backendPortalBaseUrl(), config.backendSyncBaseUrl(),
        config.integrations().jira.baseUrl, config.integrations().jira.authBaseUrl,
        "https://" + config.integrations().jira.oauthProxyDomain}) {
    EXPECT_THAT(url, ::testing::MatchesRegex(R"(https://[a-z.-]+\.invalid(/.*)?)"));
  }
  // The Codex child itself talks to the ChatGPT hosts; the application only
  // checks sign-in URLs against them.
  EXPECT_EQ(config.codex(), (CodexHostsConfig{"chatgpt.com", "auth.openai.com"}));
  EXPECT_EQ(config.aiProviders(), (AiProviderHostsConfig{"api.openai.com", "api.anthropic.com"}));
  // The sign-in's loopback receiver must not take the host-integration
  // service's port.
  const std::string redirect = config.integrations().jira.redirectUri;
  EXPECT_EQ(redirect.find(":" + std::to_string(tracking::kDefaultLoopbackPort) + "/"), std::string::npos) << redirect;
}

}  // namespace
}  // namespace qv
