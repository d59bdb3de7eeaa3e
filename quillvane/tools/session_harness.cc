// session_harness: runs the session container's set-up headless on a GLib
// loop over a data root of its own, printing the start-up diagnostics lines,
// and optionally a scripted sign-in, sign-out and failure recovery with every
// generation change. The device keyring is held in memory for the run
// unless --device-keyring asks for the session's.
//
//   session_harness --data-root DIR [--assets DIR] [--account-base-url URL | --backend-base-url URL]
//                   [--fake-account-server rotate|no-rotation|unauthorized|expired-access]
//                   [--remembered-session [--review-journal FILE]] [--script] [--log-level=LEVEL]
//                   [--capture on|off [--seconds N]] [--journal FILE --review-day YYYY-MM-DD]
//                   [--http-sync] [--seed-personal-access] [--rekey] [--recovery-source] [--recovery-inspect] [--recovery-attest]
//                   [--recovery-stage] [--identity-repair ALIAS|resume] [--recovery STEPS]
//                   [--enroll automatic|virgin] [--seed-local-only-epochs N] [--reconcile]
//                   [--access-methods list|add-code|add-password|verify TARGET WRAP_ID|revoke WRAP_ID]
//                   [--fake-sync-server] [--authority-state STATE] [--sync-folder DIR] [--sync-passes N]
//                   [--device-keyring [--clear-device-keyring]]
//
// --device-keyring keeps the device keyring in the session's Secret Service,
// through the secure storage plugin as the bundle reaches it, so what the run
// leaves there (the profile registry, the session's tokens, a recovery hold)
// is what the next bundle start finds; with --clear-device-keyring the run
// only removes every entry there and prints "device keyring cleared entries=<n>".
// --review-journal places FILE as the seeded profile's review recovery
// journal before the set-up, as an interrupted review change leaves it.
// --capture switches automated capture on or off for the attached profile
// after the set-up and lets it run N seconds (default 0), printing every
// state the autotracking coordinator publishes until the shutdown.
// --journal imports the activity journal FILE into the attached profile after
// the set-up; --review-day then prints that local day's suggestions as the
// review service receives them, one "suggestion" line each.
// --fake-jira aims the Jira settings at a loopback stand-in of the Atlassian
// side and makes the desktop's default browser a script that answers its
// consent page; --jira connect then connects a Jira account through the
// attached session, printing "jira connected identity=<id> sites=<n>" and one
// "jira token-entry <account>" line per Jira token entry of the profile;
// "--jira … projects" then loads every site's projects and prints one
// "jira project <site> <key> enabled=<bool> issuetypes=<n>" line each, and
// "--jira … issues" runs the issue search into the session's completion data
// and prints each of its entries as "completion <text>"; "--jira …
// worklog:TITLE" switches Jira on, saves a completed 61 s Epoch of that
// title through the Epoch store and prints each worklog request the
// stand-in got as "fake-jira <METHOD> <path> <body>".
// --fake-multica starts a loopback stand-in of a Multica server; each
// --multica discover|refresh|off|disconnect (in the order given) then runs
// that operation of the attached session's Multica service (discovery with
// the stand-in's token), printing every published state as "multica state
// <phase> message=<text|->" and, after each operation, every Multica
// completion entry as "completion <text>".
// --http-sync switches HTTP sync on for the attached profile;
// --seed-personal-access (a test world) makes a UMK and an active Personal
// DEK with an Access Code on the account, as an onboarding leaves them;
// --rekey prepares and completes the local Personal re-key on the attached
// profile and prints "rekey personal=<n> team=<n> backup=<path>" and
// "hold state=<state>";
// --recovery-source reopens the retained backup of a pending recovery, as a
// later start finds it, and prints "source backup records=<n> aliases=<n>":
// its verified private records and its nominated local aliases;
// --recovery-inspect runs the read-only inspection of a pending recovery
// (identity preflight, server inspection, comparison) and prints
// "inspection compatible=<bool> primary=<issue|none> code=<support code|none>";
// an inspection that fails prints its diagnostic's code with primary=none;
// --recovery-attest attests the pending recovery's retained source package
// (resuming its journal) and prints "attestation status=<journal phase>";
// --identity-repair ALIAS binds the confirmed local alias ALIAS of the
// pending recovery to the signed-in account (resuming its journal);
// --identity-repair resume resumes the journaled repair; both print
// "identity repair status=<journal phase>" ("failed code=<code>" when the
// repair stops with a machine-coded failure);
// --recovery STEPS runs the comma-separated recovery steps in order: rekey
// and stage as --rekey and --recovery-stage, rollback and rollback:http roll
// the pending recovery back (leaving sync disabled, or restoring HTTP sync),
// printing "recovery step=<step> phase=<journal phase> result=<ok|code>";
// --recovery-stage stages the pending recovery's existing candidate on the
// server, printing "stage <step> state=<state>" for each answered stage and
// "operation state=<state>" at the end (a failure: "operation failed
// code=<support code>");
// --recovery STEPS runs the comma-separated steps of a local Personal
// recovery in order (rekey, stage, resolve[:MODE], complete:http,
// complete:disabled, local-only, contribute) and prints "recovery step=<step>
// phase=<completion journal phase> result=<ok|code>" for each; contribute
// uploads this device's candidate history to the server's competing
// recovery set, as the candidate panel does, and first prints
// "contribution operation=<id> records=<n> pages=<n>"; with
// --fake-sync-server the stand-in follows what each step left.
// --enroll runs the source authority enrollment of the attached session once
// (automatic, or virgin, which may create and upload the UMK key pair) and
// prints "enrollment status=<status> attempted=<true|false>";
// --seed-local-only-epochs N (a test world, after --seed-personal-access)
// makes a Personal DEK whose wrap is never uploaded and N private Epochs of
// the last hours sealed under it, as an older build of this device left
// them, and prints "seeded local-only dek=<id> epochs=<N> umk=<key id>
// personal-dek=<id>" (the current UMK and the onboarding's Personal DEK);
// --reconcile resumes the attached session's access reconciliation once and
// prints "reconciliation phase=<planned|reprotected|completed|none>
// epochs=<n>" (n: the Epochs its plan names);
// --access-methods runs one access method operation, reading any password or
// Access Code from standard input, and prints the outcome and then every
// method as "method <wrap id> type=... current=... local=... http=...
// filesystem=...". Secrets are never printed.
// --fake-sync-server aims account, portal and sync at a loopback stand-in of
// the backend with its sync service (the harness's account, its key store);
// --authority-state registers a personal-authority lifecycle in that state
// (notRequired, notSetUp, restored, ...) in each signed-in session, standing
// in for the start-up authority gate; --sync-folder makes DIR the attached
// profile's shared sync folder; --sync-passes starts the session's sync
// governor and runs N passes, printing every sync event as "sync event
// type=... source=... count=... full_cycle=...", then each request the fake
// sync server received as "fake request METHOD PATH". The fake sync server
// holds one personal re-encryption ticket; after the passes the harness runs
// the historical re-encryption job once and prints "reencryption status=...
// ticket=... blocker=...".
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/ids/uuid.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/env/environment.h"
#include "base/fs/private_paths.h"
#include "base/fs/atomic_file.h"
#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/local_personal_crypto_reset_orchestrator.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_recovery_inspection_client.h"
#include "quillvane/services/recovery/personal_recovery_operation_orchestrator.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/config/app_config.h"
#include "quillvane/config/asset_bundle.h"
#include "quillvane/di/di.h"
#include "quillvane/services/access/personal_access_method_manager.h"
#include "quillvane/services/access/personal_access_reconciliation_coordinator.h"
#include "quillvane/services/authority/personal_source_authority_enrollment_coordinator.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/database.h"
#include "quillvane/services/authority/personal_recovery_source_attestation_coordinator.h"
#include "quillvane/services/profile/journals/personal_recovery_source_attestation_journal.h"
#include "quillvane/services/profile/journals/personal_identity_ownership_mutation_journal.h"
#include "quillvane/services/recovery/personal_identity_ownership_mutation_coordinator.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_orchestrator.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/autotracking/capture/capture_gaps.h"
#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"
#include "quillvane/services/autotracking/review/coordinator_review_source.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane/services/profile/profile_path_resolver.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/registry/profile_manager.h"
#include "quillvane/startup/startup_diagnostics.h"
#include "quillvane/utils/log_level.h"
#include "quillvane_autotracking/review_journal.h"
#include "quillvane/integrations/atlassian/atlassian_auth_service.h"
#include "quillvane/integrations/atlassian/authenticated_client.h"
#include "quillvane/integrations/atlassian/jira_bloc.h"
#include "quillvane/integrations/atlassian/jira_integration_api_wrapper.h"
#include "quillvane/services/runtime/testing/fake_authority_lifecycle.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/personal_authority_gate.h"
#include "quillvane/synchronization/synchronization_governor.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "testing/fakes/fake_atlassian.h"
#include "testing/fakes/fake_backend.h"
#include "quillvane/tools/session_harness_recovery.h"
#include "testing/fakes/fake_multica.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/integrations/multica/multica_integration_service.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"

namespace {

using qv::test::FakeBackend;

constexpr char kHarnessPrincipal[] = "harness-user";
constexpr char kHarnessTicket[] = "harness-ticket";
// The Personal data key a reconstruction restores in the missing-dek world.
constexpr char kHarnessAuthorityDek[] = "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a";

struct Options {
  std::filesystem::path dataRoot;
  std::filesystem::path assets = QV_HARNESS_ASSETS;
  std::optional<std::string> accountBaseUrl;
  std::optional<std::string> backendBaseUrl;  // account, portal and sync of one fake
  std::optional<FakeBackend::RefreshAnswer> fakeAnswer;
  bool rememberedSession = false;
  std::optional<std::filesystem::path> reviewJournal;
  bool script = false;
  qv::LogLevel logLevel = qv::LogLevel::info;
  std::optional<bool> capture;
  int captureSeconds = 0;
  std::optional<std::filesystem::path> journal;
  std::optional<std::string> reviewDay;
  bool fakeJira = false;
  bool jiraConnect = false;
  bool jiraProjects = false;
  bool jiraIssues = false;
  std::vector<std::string> jiraWorklogs;
  bool fakeMultica = false;
  std::vector<std::string> multica;  // operations, in order
  bool httpSync = false;
  bool seedPersonalAccess = false;
  bool rekey = false;
  bool recoverySource = false;
  bool recoveryInspect = false;
  bool recoveryAttest = false;
  bool recoveryStage = false;
  std::vector<std::string> recoverySteps;
  std::optional<std::string> identityRepair;  // an alias, or "resume"
  bool deviceKeyring = false;
  bool clearDeviceKeyring = false;
  std::optional<std::string> enroll;  // "automatic" or "virgin"
  bool reconcile = false;
  int seedLocalOnlyEpochs = 0;
  std::vector<std::string> accessMethods;  // the operation and its arguments
  bool fakeSyncServer = false;
  std::optional<qv::PersonalAuthorityState> authorityState;
  // The account's authority as the fake serves it to the real gate.
  std::optional<std::string> authorityScenario;
  std::optional<std::filesystem::path> syncFolder;
  int syncPasses = 0;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "session_harness: " << problem << "\n"
            << "usage: session_harness --data-root DIR [--assets DIR] [--account-base-url URL | --backend-base-url URL]\n"
            << "         [--fake-account-server rotate|no-rotation|unauthorized|expired-access]\n"
            << "         [--remembered-session [--review-journal FILE]] [--script] [--log-level=LEVEL]\n"
            << "         [--capture on|off [--seconds N]]\n"
            << "         [--journal FILE --review-day YYYY-MM-DD]\n"
            << "         [--fake-jira] [--jira connect [projects] [issues] [worklog:TITLE]...]\n"
            << "         [--fake-multica] [--multica discover|refresh|off|disconnect]...\n"
            << "         [--http-sync] [--seed-personal-access] [--rekey] [--recovery-source] [--recovery-inspect]\n"
            << "         [--recovery-attest] [--recovery-stage] [--identity-repair ALIAS|resume] [--recovery STEPS]\n"
            << "         [--enroll automatic|virgin] [--seed-local-only-epochs N] [--reconcile]\n"
            << "         [--access-methods list|add-code|add-password|verify TARGET WRAP_ID|revoke WRAP_ID]\n"
            << "         [--fake-sync-server] [--authority-state STATE] [--sync-folder DIR] [--sync-passes N]\n"
            << "         [--device-keyring [--clear-device-keyring]]\n";
  std::exit(2);
}

std::optional<FakeBackend::RefreshAnswer> parseAnswer(std::string_view name) {
  using Answer = FakeBackend::RefreshAnswer;
  if (name == "rotate") return Answer::rotate;
  if (name == "no-rotation") return Answer::noRotation;
  if (name == "unauthorized") return Answer::unauthorized;
  if (name == "expired-access") return Answer::expiredAccess;
  return std::nullopt;
}

std::optional<qv::PersonalAuthorityState> parseAuthorityState(std::string_view name) {
  using State = qv::PersonalAuthorityState;
  static constexpr std::pair<std::string_view, State> names[] = {
      {"notRequired", State::notRequired},         {"notSetUp", State::notSetUp},
      {"setupInProgress", State::setupInProgress}, {"recoveryInProgress", State::recoveryInProgress},
      {"pending", State::pending},                 {"contained", State::contained},
      {"restored", State::restored}};
  for (const auto& [text, state] : names) {
    if (text == name) return state;
  }
  return std::nullopt;
}

// The fake's scripts for the real gate (the other names are stand-in states).
bool isAuthorityScenario(std::string_view name) {
  return name == "not-set-up" || name == "missing-dek" || name == "offline" || name == "server-conflict";
}

// A whole number of at most six digits, else the usage.
int wholeNumber(const std::string& option, const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 6) {
    usage(option + " takes a whole number");
  }
  return std::stoi(text);
}

std::optional<qv::LogLevel> parseLevel(std::string_view name) {
  for (auto level : {qv::LogLevel::trace, qv::LogLevel::debug, qv::LogLevel::info, qv::LogLevel::warning,
                     qv::LogLevel::error}) {
    if (qv::logLevelName(level) == name) return level;
  }
  return std::nullopt;
}

Options parse(int argc, char** argv) {
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) usage(arg + " needs a value");
      return args[++i];
    };
    if (arg == "--data-root") {
      options.dataRoot = value();
    } else if (arg == "--assets") {
      options.assets = value();
    } else if (arg == "--account-base-url") {
      options.accountBaseUrl = value();
    } else if (arg == "--backend-base-url") {
      options.backendBaseUrl = value();
    } else if (arg == "--fake-account-server") {
      options.fakeAnswer = parseAnswer(value());
      if (!options.fakeAnswer) usage("unknown fake account server answer");
    } else if (arg == "--remembered-session") {
      options.rememberedSession = true;
    } else if (arg == "--review-journal") {
      options.reviewJournal = value();
    } else if (arg == "--journal") {
      options.journal = value();
    } else if (arg == "--review-day") {
      options.reviewDay = value();
    } else if (arg == "--fake-jira") {
      options.fakeJira = true;
    } else if (arg == "--jira") {
      if (value() != "connect") usage("--jira takes connect");
      options.jiraConnect = true;
      for (; i + 1 < args.size(); ++i) {
        const std::string& step = args[i + 1];
        if (step == "projects") {
          options.jiraProjects = true;
        } else if (step == "issues") {
          options.jiraIssues = true;
        } else if (step.rfind("worklog:", 0) == 0) {
          options.jiraWorklogs.push_back(step.substr(8));
        } else {
          break;
        }
      }
    } else if (arg == "--fake-multica") {
      options.fakeMultica = true;
    } else if (arg == "--multica") {
      const std::string operation = value();
      if (operation != "discover" && operation != "refresh" && operation != "off" && operation != "disconnect") {
        usage("--multica takes discover, refresh, off or disconnect");
      }
      options.multica.push_back(operation);
    } else if (arg == "--script") {
      options.script = true;
    } else if (arg == "--capture") {
      const std::string choice = value();
      if (choice != "on" && choice != "off") usage("--capture takes on or off");
      options.capture = choice == "on";
    } else if (arg == "--seconds") {
      options.captureSeconds = wholeNumber(arg, value());
    } else if (arg == "--fake-sync-server") {
      options.fakeSyncServer = true;
    } else if (arg == "--authority-state") {
      const std::string name = value();
      if (isAuthorityScenario(name)) {
        options.authorityScenario = name;
      } else {
        options.authorityState = parseAuthorityState(name);
        if (!options.authorityState) usage("unknown authority state");
      }
    } else if (arg == "--sync-folder") {
      options.syncFolder = value();
    } else if (arg == "--sync-passes") {
      options.syncPasses = wholeNumber(arg, value());
    } else if (arg == "--http-sync") {
      options.httpSync = true;
    } else if (arg == "--seed-personal-access") {
      options.seedPersonalAccess = true;
    } else if (arg == "--rekey") {
      options.rekey = true;
    } else if (arg == "--recovery-source") {
      options.recoverySource = true;
    } else if (arg == "--recovery-inspect") {
      options.recoveryInspect = true;
    } else if (arg == "--recovery-attest") {
      options.recoveryAttest = true;
    } else if (arg == "--recovery-stage") {
      options.recoveryStage = true;
    } else if (arg == "--recovery") {
      std::stringstream list(value());
      for (std::string step; std::getline(list, step, ',');) options.recoverySteps.push_back(step);
      if (!qv::harness::areRecoverySteps(options.recoverySteps)) {
        usage("--recovery takes rekey, stage, resolve[:MODE], complete:http, complete:disabled, local-only, contribute, rollback "
            "and rollback:http");
      }
    } else if (arg == "--identity-repair") {
      options.identityRepair = value();
    } else if (arg == "--device-keyring") {
      options.deviceKeyring = true;
    } else if (arg == "--clear-device-keyring") {
      options.clearDeviceKeyring = true;
    } else if (arg == "--seed-local-only-epochs") {
      options.seedLocalOnlyEpochs = std::stoi(value());
    } else if (arg == "--reconcile") {
      options.reconcile = true;
    } else if (arg == "--enroll") {
      options.enroll = value();
      if (*options.enroll != "automatic" && *options.enroll != "virgin") usage("--enroll takes automatic or virgin");
    } else if (arg == "--access-methods") {
      const std::string operation = value();
      options.accessMethods = {operation};
      const std::size_t arguments = operation == "verify" ? 2 : operation == "revoke" ? 1 : 0;
      if (operation != "list" && operation != "add-code" && operation != "add-password" && arguments == 0) {
        usage("unknown access method operation");
      }
      for (std::size_t n = 0; n < arguments; ++n) options.accessMethods.push_back(value());
    } else if (arg.rfind("--log-level=", 0) == 0) {
      auto level = parseLevel(arg.substr(12));
      if (!level) usage("unknown log level");
      options.logLevel = *level;
    } else {
      usage("unknown argument " + arg);
    }
  }
  if (options.dataRoot.empty()) usage("--data-root is required");
  if (options.reviewJournal && !options.rememberedSession) usage("--review-journal needs --remembered-session");
  if (options.captureSeconds > 0 && !options.capture) usage("--seconds needs --capture");
  if (options.journal.has_value() != options.reviewDay.has_value()) usage("--journal and --review-day go together");
  if (options.jiraConnect && !options.fakeJira) usage("--jira connect needs --fake-jira");
  if (!options.multica.empty() && !options.fakeMultica) usage("--multica needs --fake-multica");
  if (options.authorityScenario && !options.fakeSyncServer) {
    usage("--authority-state " + *options.authorityScenario + " needs --fake-sync-server");
  }
  if (options.fakeSyncServer && (options.fakeAnswer || options.accountBaseUrl || options.backendBaseUrl)) {
    usage("--fake-sync-server is the backend; it takes no other backend option");
  }
  return options;
}

// A profile of the harness's account, remembered as active, whose access
// token has expired, so the start-up has to refresh it.
qv::Task<void> seedRememberedSession(std::filesystem::path dataRoot, std::int64_t nowSeconds,
                                     std::optional<std::filesystem::path> reviewJournal) {
  qv::ProfileManager profiles(qv::deviceSecureStorage());
  const std::string profileId = co_await profiles.resolveOrCreateProfileId(kHarnessPrincipal);
  const std::filesystem::path profileDirectory = qv::ProfilePathResolver(dataRoot).profileDirectory(profileId);
  std::filesystem::create_directories(profileDirectory);
  if (reviewJournal) {
    const std::filesystem::path review =
        qv::autotracking::SqliteAutotrackingReviewStore::databasePathFor(profileDirectory);
    qv::createPrivateDirectories(review.parent_path());
    const std::filesystem::path journal = review.string() + ".operation-recovery.sqlite";
    std::filesystem::copy_file(*reviewJournal, journal, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(journal, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  co_await profiles.markActiveProfile(profileId);
  qv::ProfileScopedSecureStorage storage(profileId, qv::deviceSecureStorage());
  co_await storage.write("access_token", FakeBackend::mintAccessToken(kHarnessPrincipal, nowSeconds - 60));
  co_await storage.write("refresh_token", "seed-refresh");
  std::cout << "seeded profile=" << profileId << '\n';
}

void printSession(const char* after) {
  std::cout << "session after=" << after << " profile=" << qv::Di::activeProfileId().value_or("none")
            << " authenticated=" << (qv::Di::isAuthenticated() ? "true" : "false")
            << " attached=" << (qv::Di::hasAttachedProfile() ? "true" : "false")
            << " phase=" << qv::Di::sessionPhase()
            << " failure=" << qv::Di::sessionTransitionFailure().value_or("none") << '\n';
}

// The attached session's authority gate, when it has one.
void printAuthority() {
  auto lifecycle = qv::Di::find<qv::PersonalAuthorityReconstructionLifecycle>();
  if (!lifecycle) return;
  const qv::PersonalAuthorityStatus status = lifecycle->status();
  std::cout << "authority state=" << qv::personalAuthorityStateName(status.state)
            << " next=" << qv::personalAuthorityNextActionName(status.nextAction)
            << " reason=" << status.reasonCode.value_or("-") << std::endl;
}

// Sign-in, sign-out, then a sign-in whose set-up fails and its recovery.
qv::Task<void> runScript(std::int64_t nowSeconds, bool* failNextConfiguration) {
  const std::string access = FakeBackend::mintAccessToken(kHarnessPrincipal, nowSeconds + 3600);
  std::optional<std::string> refresh = "script-refresh";
  co_await qv::Di::activateAfterAuthentication(access, refresh);
  printSession("sign-in");
  co_await qv::Di::detachActiveProfile();
  printSession("sign-out");
  *failNextConfiguration = true;
  try {
    co_await qv::Di::activateAfterAuthentication(access, refresh);
  } catch (const std::exception& error) {
    std::cout << "sign-in failed as scripted: " << error.what() << '\n';
  }
  *failNextConfiguration = false;
  printSession("failed-sign-in");
  co_await qv::Di::recoverFailedSession();
  printSession("recovery");
}

std::string_view lifecycleName(qv::autotracking::AutotrackingLifecycleState lifecycle) {
  static constexpr std::string_view names[] = {"unavailable", "disabled", "starting", "running",
                                               "degraded",    "blocked",  "stopping"};
  return names[static_cast<std::size_t>(lifecycle)];
}

// One line per published state: "capture state lifecycle=… message=…
// gaps=…", the message on one line, each gap as its reason and "open" or
// "closed".
void printCaptureState(const qv::autotracking::AutotrackingUiState& state) {
  std::string message = state.message.value_or("none");
  for (std::size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', at + 2)) {
    message.replace(at, 1, "\\n");
  }
  std::string gaps;
  for (const qv::autotracking::AutotrackingCaptureGap& gap : state.captureGaps) {
    if (!gaps.empty()) gaps += ',';
    gaps += std::string(qv::autotracking::nameOf(gap.reason)) + (gap.endedAt ? ":closed" : ":open");
  }
  std::cout << "capture state lifecycle=" << lifecycleName(state.lifecycle)
            << " enabled=" << (state.explicitlyEnabled ? "true" : "false") << " message=" << message
            << " gaps=" << (gaps.empty() ? "none" : gaps) << std::endl;
}

// Switches capture and lets it run; the returned subscription prints every
// later state too, so the caller keeps it through the shutdown.
qv::Subscription runCapture(bool on, int seconds) {
  const std::shared_ptr<qv::autotracking::AutotrackingProfileRuntimeCoordinator>& coordinator = qv::Di::autotracking();
  printCaptureState(*coordinator->state().value());
  qv::Subscription printing = coordinator->state().addListener([coordinator] { printCaptureState(*coordinator->state().value()); });
  qv::runTask(coordinator->setCaptureEnabled(on));
  if (seconds > 0) qv::runTask(qv::sleepFor(std::chrono::seconds(seconds)));
  return printing;
}

// The local day named YYYY-MM-DD; exits with the usage for anything else.
qv::autotracking::AutotrackingDayWindow localDayWindow(const std::string& day) {
  int year = 0;
  int month = 0;
  int date = 0;
  char rest = 0;
  if (std::sscanf(day.c_str(), "%4d-%2d-%2d%c", &year, &month, &date, &rest) != 3) usage("--review-day needs YYYY-MM-DD");
  const qv::TimeZone zone = qv::TimeZone::local();
  try {
    const qv::Instant start = qv::instantFromLocal(year, month, date, 0, 0, 0, 0, zone);
    return qv::autotracking::AutotrackingDayWindow(start, qv::startOfLocalDayAfter(start, 1, zone));
  } catch (const std::invalid_argument&) {
    usage("--review-day names no date");
  }
}

// Imports the journal into the attached profile's stores and prints the
// day's sanitized suggestions, as of the journal's "asOf" when it falls in
// the day, else as of the day's end.
qv::Task<void> printReviewDay(std::filesystem::path dataRoot, std::filesystem::path journalFile, std::string day) {
  const std::optional<std::string>& profileId = qv::Di::activeProfileId();
  if (!profileId || !qv::Di::hasAttachedProfile()) throw std::runtime_error("No profile is attached for the review.");
  const qv::autotracking::ReviewJournal journal = qv::autotracking::readReviewJournal(qv::readFile(journalFile));
  const std::filesystem::path profileDirectory = qv::ProfilePathResolver(dataRoot).profileDirectory(*profileId);
  qv::autotracking::importReviewJournal(journal,
                                        qv::autotracking::ReviewStorageFiles::under(profileDirectory / "autotracking"));
  const qv::autotracking::AutotrackingDayWindow window = localDayWindow(day);
  const bool asOfInside = journal.day.asOf && window.start() <= *journal.day.asOf && *journal.day.asOf <= window.end();
  const qv::Instant asOf = asOfInside ? *journal.day.asOf : window.end();
  qv::autotracking::CoordinatorAutotrackingReviewSource source(qv::Di::autotracking());
  qv::Task<qv::autotracking::AutotrackingSanitizedReviewSnapshot> materializing =
      source.materialize(asOf, {}, window, {});
  const qv::autotracking::AutotrackingSanitizedReviewSnapshot review = co_await std::move(materializing);
  for (const qv::autotracking::AutotrackingSanitizedSuggestion& suggestion : review.suggestions) {
    std::cout << "suggestion " << suggestion.id << ' ' << qv::formatIso8601Utc(suggestion.startAt) << ' '
              << qv::formatIso8601Utc(suggestion.endAt) << " constituents=" << suggestion.constituents.size()
              << " running=" << (suggestion.isRunning ? "true" : "false") << '\n';
  }
}

// Connects a Jira account through the attached session's connection service.
qv::Task<void> connectJira() {
  auto service = qv::Di::find<qv::jira::AtlassianAuthService>();
  if (!service) throw std::runtime_error("No Jira connection service is registered.");
  const qv::jira::ConnectedIdentity identity = co_await service->connect(nullptr);
  auto config = qv::jira::JiraIntegrationAPIWrapper::jiraConfig();
  std::cout << "jira connected identity=" << identity.identity << " sites=" << (config ? config->sites.size() : 0)
            << std::endl;
  auto storage = qv::Di::find<qv::ProfileScopedSecureStorage>();
  if (!storage) co_return;
  for (const auto& [key, value] : co_await storage->readAll()) {
    if (key.starts_with(qv::jira::kJiraTokenKeyPrefix)) {
      std::cout << "jira token-entry " << key.substr(sizeof(qv::jira::kJiraTokenKeyPrefix) - 1) << std::endl;
    }
  }
}

// Every site's projects, loaded through the session's Jira state holder.
qv::Task<void> printJiraProjects() {
  auto bloc = qv::Di::find<qv::jira::JiraBloc>();
  if (!bloc) throw std::runtime_error("No Jira state holder is registered.");
  for (const std::string& site : bloc->jiraConfig().sites.ids()) {
    std::shared_ptr<qv::jira::JiraIntegrationConfig> config = co_await bloc->getProjectConfig(site);
    const auto& statuses = config->statuses[site];
    for (const qv::jira::QuillvaneJiraProject& project : config->projects[site]) {
      const auto types = statuses.find(project.id);
      std::cout << "jira project " << site << ' ' << project.key << " enabled=" << (project.enabled ? "true" : "false")
                << " issuetypes=" << (types == statuses.end() ? 0 : types->second.size()) << std::endl;
    }
  }
}

// The issue search into the session's completion data, as the Epoch store reads it.
qv::Task<void> printJiraCompletion() {
  auto bloc = qv::Di::find<qv::jira::JiraBloc>();
  auto completionData = qv::Di::find<qv::IntegrationDataRepository>();
  if (!bloc || !completionData) throw std::runtime_error("No Jira state holder or completion data is registered.");
  const std::vector<qv::jira::JiraIntegrationTask> tasks = co_await bloc->getAllIssues();
  completionData->updateJira(qv::jira::jiraCompletionEntries(tasks));
  for (const std::string& entry : completionData->data()) std::cout << "completion " << entry << std::endl;
}

// Jira on with every site's projects, then one completed 61 s Epoch per
// title through the Epoch store; the worklog requests the stand-in got.
qv::Task<void> publishJiraWorklogs(std::vector<std::string> titles, const qv::test::FakeAtlassian& fake) {
  auto bloc = qv::Di::find<qv::jira::JiraBloc>();
  auto store = qv::Di::find<qv::EpochsBloc>();
  if (!bloc || !store) throw std::runtime_error("No Jira state holder or Epoch store is registered.");
  co_await bloc->toggleIntegration(true);
  for (const std::string& site : bloc->jiraConfig().sites.ids()) co_await bloc->refreshProjects(site);
  const qv::Instant end = qv::SystemClock::instance().now();
  for (const std::string& title : titles) {
    qv::schema::EpochEntity epoch;
    epoch.start = end - std::chrono::seconds(61);
    epoch.end = end;
    epoch.title = title;
    co_await store->saveCompletedEpoch(epoch);
  }
  // Publication runs after the save's hand-over; wait for its requests.
  for (int turn = 0; turn < 1000 && fake.worklogRequests().size() < titles.size(); ++turn) {
    co_await qv::sleepFor(std::chrono::milliseconds(20));
  }
  for (const std::string& line : fake.worklogRequests()) std::cout << "fake-jira " << line << std::endl;
}

// A text on one line: line ends written as "\n".
std::string oneLine(std::string text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.replace(at, 1, "\\n");
  return text;
}

// Runs the Multica operations in order against the stand-in at `serverUrl`.
qv::Task<void> runMultica(std::vector<std::string> operations, std::string serverUrl) {
  auto service = qv::Di::find<qv::multica::MulticaIntegrationService>();
  auto repository = qv::Di::find<qv::IntegrationDataRepository>();
  if (!service || !repository) throw std::runtime_error("No Multica service is registered.");
  qv::Subscription printing = service->connectionState().addListener([service] {
    const qv::multica::MulticaConnectionState& state = service->connectionState().value();
    const std::string phase = qv::multica::toString(state.phase);
    std::cout << "multica state " << phase.substr(phase.find('.') + 1) << " message=" << oneLine(state.message.value_or("-"))
              << std::endl;
  });
  for (const std::string& operation : operations) {
    if (operation == "discover") {
      co_await service->discoverAndConfigure(qv::test::FakeMultica::kToken, serverUrl);
    } else if (operation == "refresh") {
      co_await service->refresh();
    } else if (operation == "off") {
      co_await service->setEnabled(false);
    } else {
      co_await service->disconnect();
    }
    for (const std::string& entry : repository->multicaData()) std::cout << "completion " << entry << std::endl;
  }
}

std::string targetState(const qv::access::PersonalAccessMethod& method, const std::string& target) {
  const auto found = method.targetStatuses.find(target);
  return found == method.targetStatuses.end() ? "none" : std::string(qv::crypto::name(found->second.state));
}

qv::Task<void> printAccessMethods(qv::access::PersonalAccessMethodManager& manager) {
  const qv::access::PersonalAccessMethodInventory inventory = co_await manager.inspect();
  for (const qv::access::PersonalAccessMethod& method : inventory.allMethods()) {
    std::cout << "method " << method.record.wrapId
              << " type=" << (method.record.wrapType == "recovery" ? "accessCode" : "accessPassword")
              << " current=" << (method.isCurrent ? "true" : "false") << " local=" << targetState(method, "local")
              << " http=" << targetState(method, "http") << " filesystem=" << targetState(method, "filesystem")
              << '\n';
  }
  for (const auto& [target, message] : inventory.refreshErrors) std::cout << "refresh error " << target << ": " << message << '\n';
}

// One line of standard input, without its line end.
std::string secretLine() {
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The bytes of an Access Code's display text (base32, "-" and blanks ignored).
std::optional<qv::crypto::SecretKey> accessCodeBytes(const std::string& text) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  qv::crypto::Bytes bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    const std::size_t at = alphabet.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (at == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(at);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  qv::crypto::SecretKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

void printErrors(const std::map<std::string, std::string>& errors) {
  if (errors.empty()) std::cout << " errors=none";
  for (const auto& [target, message] : errors) std::cout << ' ' << target << "=\"" << message << '"';
}

// One enrollment run of the attached session's coordinator.
qv::Task<void> runEnrollment(bool virgin) {
  auto coordinator = qv::Di::find<qv::authority::PersonalSourceAuthorityEnrollmentCoordinator>();
  if (!coordinator) throw std::runtime_error("No source authority enrollment is attached.");
  qv::authority::PersonalSourceAuthorityEnrollmentResult result;
  if (virgin) {
    result = co_await coordinator->runVirginBootstrap();
  } else {
    result = co_await coordinator->runAutomatic();
  }
  std::cout << "enrollment status=" << qv::authority::wireStatus(result.status)
            << " attempted=" << (result.attempted ? "true" : "false") << '\n';
}

// Private Epochs under a Personal DEK the account never received.
qv::Task<void> seedLocalOnlyEpochs(int count) {
  auto keys = qv::Di::find<qv::keys::EpochKeyManager>();
  auto database = qv::Di::find<qv::schema::Database>();
  if (!keys || !database) throw std::runtime_error("No key manager is attached.");
  const std::optional<qv::keys::ResolvedKey> dek = co_await keys->createPersonalDek(true);
  if (!dek) throw std::runtime_error("No Personal DEK could be made.");
  // A profile that sealed its private entries has protection on.
  if (auto preferences = qv::Di::find<qv::PreferenceStore>()) {
    co_await preferences->setBool(qv::kEncryptionEnabledPreference, true);
  }
  auto privacy = qv::epochs::EpochPrivacyService::overKeyManager(keys);
  // The entries end before now, and all lie on today (shortly after
  // midnight they begin at midnight), so today's list shows every one.
  const qv::Instant now = qv::SystemClock::instance().now();
  const qv::Instant first =
      std::max(now - std::chrono::minutes(30 * count + 20), qv::startOfLocalDay(now, qv::TimeZone::local()));
  // Their owner is one of the profile's local users, as on the device that
  // wrote them.
  const std::string owner = (co_await keys->getCurrentUserId()).value_or("");
  if (!owner.empty()) {
    qv::sqlite::Args user;
    user.emplace_back(owner);
    user.emplace_back(owner + "@example.com");
    co_await database->connection().customStatement(
        "INSERT OR IGNORE INTO users (id, email, type, hlc, node_id, modified) VALUES (?, ?, 'system', "
        "'0000000000000:0000:seed', 'seed', '2026-03-01T10:00:00.000Z')",
        std::move(user));
  }
  for (int i = 0; i < count; ++i) {
    qv::schema::EpochEntity epoch;
    epoch.id = qv::generateUuidV4();
    epoch.start = first + std::chrono::minutes(30 * i);
    epoch.end = epoch.start + std::chrono::minutes(20);
    epoch.title = "Local entry " + std::to_string(i + 1);
    epoch.userId = owner;
    qv::schema::EpochEntity sealed = co_await privacy->encrypt(dek->keyId, std::move(epoch), dek->key);
    co_await database->epochsDao().addEpoch(std::move(sealed));
  }
  // What the account is to hold: the current UMK and the onboarding's key.
  const std::optional<qv::keys::ResolvedKey> umk = co_await keys->resolveUmk();
  std::string onboarded;
  const std::vector<qv::schema::ContentKey> contentKeys = co_await database->contentKeyDao().getLocalPersonalContentKeys();
  for (const qv::schema::ContentKey& key : contentKeys) {
    if (key.id != dek->keyId) onboarded = key.id;
  }
  std::cout << "seeded local-only dek=" << dek->keyId << " epochs=" << count << " umk=" << (umk ? umk->keyId : "-")
            << " personal-dek=" << (onboarded.empty() ? "-" : onboarded) << '\n';
}

// One resume of the attached session's access reconciliation.
qv::Task<void> runReconciliation() {
  auto coordinator = qv::Di::find<qv::access::PersonalAccessReconciliationCoordinator>();
  if (!coordinator) throw std::runtime_error("No access reconciliation is attached.");
  const auto journal = co_await coordinator->resume();
  std::string phase = "none";
  std::size_t epochs = 0;
  if (journal) {
    switch (journal->phase()) {
      case qv::journals::PersonalAccessReconciliationPhase::planned: phase = "planned"; break;
      case qv::journals::PersonalAccessReconciliationPhase::reprotected: phase = "reprotected"; break;
      case qv::journals::PersonalAccessReconciliationPhase::completed: phase = "completed"; break;
    }
    epochs = journal->fields().epochIds.size();
  }
  std::cout << "reconciliation phase=" << phase << " epochs=" << epochs << '\n';
}

// Runs one access method operation on the attached profile's manager.
qv::Task<void> runAccessMethods(const Options& options) {
  // The test world's switch: the preference itself, as a settings screen
  // leaves it once the set-up is complete.
  if (options.httpSync) {
    auto preferences = qv::Di::find<qv::PreferenceStore>();
    if (!preferences) throw std::runtime_error("No preferences are attached.");
    co_await preferences->setBool(qv::kHttpSyncEnabledPreference, true);
  }
  auto manager = qv::Di::find<qv::access::PersonalAccessMethodManager>();
  if ((options.seedPersonalAccess || !options.accessMethods.empty()) && !manager) {
    throw std::runtime_error("No access method manager is attached.");
  }
  if (options.seedPersonalAccess) {
    auto keys = qv::Di::find<qv::keys::EpochKeyManager>();
    co_await keys->markPersonalAccessSetupStarted();
    const qv::keys::ResolvedKey umk = co_await keys->ensureUmk();
    (void)umk;
    const qv::access::PersonalAccessMethodAddResult seeded =
        co_await manager->add("", std::nullopt, qv::access::PersonalAccessMethodType::accessCode);
    co_await keys->markPersonalAccessSetupCompleted();
    std::cout << "seeded access " << seeded.record.wrapId;
    printErrors(seeded.publicationErrors);
    std::cout << '\n';
  }
  if (options.accessMethods.empty()) co_return;
  const std::string& operation = options.accessMethods[0];
  if (operation == "add-code" || operation == "add-password") {
    const bool code = operation == "add-code";
    std::optional<qv::crypto::SecretText> password;
    if (!code) password = qv::crypto::SecretText(secretLine());
    const qv::access::PersonalAccessMethodAddResult added = co_await manager->add(
        "", std::move(password),
        code ? qv::access::PersonalAccessMethodType::accessCode : qv::access::PersonalAccessMethodType::accessPassword);
    std::cout << "added " << added.record.wrapId;
    printErrors(added.publicationErrors);
    std::cout << '\n';
  } else if (operation == "verify") {
    const std::string& wrapId = options.accessMethods[2];
    const qv::access::PersonalAccessMethodInventory inventory = co_await manager->inspect();
    const std::optional<qv::access::PersonalAccessMethod> method = inventory.find(wrapId);
    std::optional<qv::crypto::SecretText> password;
    std::optional<qv::crypto::SecretKey> code;
    if (method && method->record.wrapType == "recovery") {
      code = accessCodeBytes(secretLine());
      if (!code) throw std::runtime_error("That is no Access Code.");
    } else {
      password = qv::crypto::SecretText(secretLine());
    }
    const bool verified = co_await manager->verify(std::move(password), std::move(code), options.accessMethods[1], wrapId);
    std::cout << "verified " << wrapId << " target=" << options.accessMethods[1]
              << " result=" << (verified ? "true" : "false") << '\n';
  } else if (operation == "revoke") {
    const qv::access::PersonalAccessMethodRevokeResult revoked = co_await manager->revoke(options.accessMethods[1]);
    std::cout << "revoked " << options.accessMethods[1] << " fully=" << (revoked.fullyRevoked ? "true" : "false");
    for (const auto& [target, outcome] : revoked.targetOutcomes) std::cout << ' ' << target << '=' << outcome;
    std::cout << '\n';
  }
  co_await printAccessMethods(*manager);
}

// The local Personal re-key on the attached profile, as the data-access
// screen runs it: prepare, then complete the same preparation.
qv::Task<void> runRekey() {
  auto orchestrator = qv::Di::find<qv::recovery::LocalPersonalCryptoResetOrchestrator>();
  if (!orchestrator) throw std::runtime_error("No local personal re-key is attached.");
  qv::recovery::LocalPersonalRekeyPreparation preparation = co_await orchestrator->preparePersonalRekey();
  const std::int64_t personal = preparation.personalRecordCount();
  const std::int64_t team = preparation.teamRecordCount();
  const std::string backup = preparation.backupPath();
  co_await orchestrator->completePersonalRekey(std::move(preparation));
  std::cout << "rekey personal=" << personal << " team=" << team << " backup=" << backup << std::endl;
  auto hold = qv::Di::find<qv::recovery_hold::LocalRecoveryPendingStateStore>();
  std::string state = "none";
  if (hold) {
    const qv::recovery_hold::LocalRecoveryPendingInspection inspection = co_await hold->inspect();
    if (inspection.state) state = qv::recovery_hold::storedTextOf(inspection.state->phase);
  }
  std::cout << "hold state=" << state << std::endl;
}

// The retained source backup of the attached profile's pending recovery.
qv::Task<void> printRecoverySource() {
  auto backup = qv::Di::find<qv::recovery::LocalRecoverySourceBackupService>();
  auto configuration = qv::Di::find<const qv::AppConfig>();
  if (!backup || !configuration) throw std::runtime_error("No retained source backup is attached.");
  const qv::recovery::LocalRecoverySourceHistory history =
      co_await backup->readPersonalHistoryAfterRestart(kHarnessPrincipal, configuration->dbFilePath());
  const qv::recovery::LocalIdentityOwnershipEvidence evidence =
      co_await backup->readIdentityOwnershipEvidenceAfterRestart(kHarnessPrincipal, configuration->dbFilePath());
  std::cout << "source backup records=" << history.records.size()
            << " aliases=" << evidence.nominatedAliasIds().size() << std::endl;
}

// The read-only inspection of the attached profile's pending recovery, as the
// inspection panel runs it.
qv::Task<void> printRecoveryInspection() {
  auto client = qv::Di::find<qv::recovery::PersonalRecoveryInspectionClient>();
  if (!client) throw std::runtime_error("No recovery inspection is attached.");
  std::optional<qv::recovery::PersonalRecoveryComparison> comparison;
  std::string failureCode;
  try {
    comparison = co_await client->inspectAndCompare();
  } catch (const qv::recovery::PersonalRecoveryInspectionException& failure) {
    failureCode = failure.diagnostic().supportCode();
  }
  if (!comparison) {
    std::cout << "inspection compatible=false primary=none code=" << failureCode << std::endl;
    co_return;
  }
  const auto primary = comparison->primaryIssue();
  const auto diagnostic = comparison->primaryDiagnostic();
  std::cout << "inspection compatible=" << (comparison->isCompatible() ? "true" : "false")
            << " primary=" << (primary ? qv::recovery::issueName(*primary) : "none")
            << " code=" << (diagnostic ? diagnostic->supportCode() : std::string("none")) << std::endl;
}

// The source-package attestation of the attached profile's pending recovery.
qv::Task<void> runRecoveryAttestation() {
  auto coordinator = qv::Di::find<qv::authority::PersonalRecoverySourceAttestationCoordinator>();
  auto journals = qv::Di::find<qv::journals::PersonalRecoverySourceAttestationJournalStore>();
  if (!coordinator || !journals) throw std::runtime_error("No source-package attestation is attached.");
  co_await coordinator->startAttestation();
  const std::optional<qv::journals::PersonalRecoverySourceAttestationJournal> journal = co_await journals->read();
  static constexpr const char* kPhases[] = {"prepareRequested", "commitRequested", "readbackRequired",
                                            "receiptVerified"};
  std::cout << "attestation status=" << (journal ? kPhases[static_cast<int>(journal->phase())] : "none") << std::endl;
}

// The identity repair of the attached profile's pending recovery: a new one
// for an alias, or the journaled one resumed.
qv::Task<void> runIdentityRepair(std::string target) {
  auto coordinator = qv::Di::find<qv::recovery::PersonalIdentityOwnershipMutationCoordinator>();
  auto journals = qv::Di::find<qv::journals::PersonalIdentityOwnershipMutationJournalStore>();
  if (!coordinator || !journals) throw std::runtime_error("No identity repair is attached.");
  std::string failureCode;
  try {
    if (target == "resume") {
      co_await coordinator->resumeSafely();
    } else {
      co_await coordinator->bindConfirmedAlias(target);
    }
  } catch (const qv::recovery::PersonalIdentityOwnershipMutationException& failure) {
    failureCode = failure.code();
  }
  if (!failureCode.empty()) {
    std::cout << "identity repair status=failed code=" << failureCode << std::endl;
    co_return;
  }
  const std::optional<qv::journals::PersonalIdentityOwnershipMutationJournal> journal = co_await journals->read();
  static constexpr const char* kPhases[] = {"prepareRequested",  "proofRequested",        "commitRequested",
                                            "mutationCommitted", "verificationRequested", "verified"};
  std::cout << "identity repair status=" << (journal ? kPhases[static_cast<int>(journal->phase())] : "none")
            << std::endl;
}

// The staging of the pending recovery's candidate, as the inspection panel
// runs it: the orchestrator of the attached session with a stage printer.
qv::Task<void> runRecoveryStaging(bool rethrow = false) {
  auto inspection = qv::Di::find<qv::recovery::PersonalRecoveryInspectionClient>();
  if (!inspection) throw std::runtime_error("No recovery inspection is attached.");
  qv::recovery::PersonalRecoveryOperationOrchestratorCollaborators with;
  with.api = qv::Di::find<qv::QuillvaneApiService>();
  with.inspection = inspection;
  with.holdStore = qv::Di::find<qv::recovery_hold::LocalRecoveryPendingStateStore>();
  with.keyManager = qv::Di::find<qv::keys::EpochKeyManager>();
  with.logger = qv::Di::find<qv::AppLogger>();
  with.onStage = [](const std::string& step, const qv::recovery::PersonalRecoveryOperationStatus& status) {
    std::cout << "stage " << step << " state=" << status.state() << std::endl;
  };
  if (!qv::Di::find<qv::recovery::PersonalRecoveryOperationOrchestrator>()) {
    throw std::runtime_error("No recovery operation staging is attached.");
  }
  std::optional<qv::recovery::PersonalRecoveryOperationStatus> status;
  std::string failureCode;
  try {
    status = co_await qv::recovery::PersonalRecoveryOperationOrchestrator(std::move(with)).stageExistingCandidate();
  } catch (const qv::recovery::PersonalRecoveryOperationException& failure) {
    if (rethrow) throw;
    failureCode = failure.diagnostic().supportCode();
  }
  if (!status) {
    std::cout << "operation failed code=" << failureCode << std::endl;
    co_return;
  }
  std::cout << "operation state=" << status->state() << std::endl;
}

// The re-key, then the person's confirmation that the new Access Code is
// saved: until then the access set-up guard holds every sync change.
qv::Task<void> runRekeyAndConfirmCode() {
  co_await runRekey();
  auto keys = qv::Di::find<qv::keys::EpochKeyManager>();
  if (!keys) throw std::runtime_error("No key manager is attached.");
  co_await keys->markPersonalAccessSetupCompleted();
}

// The steps of --recovery over the attached session; the stand-in, when
// there is one, is told what each step left.
qv::Task<void> runRecoverySteps(std::vector<std::string> steps, FakeBackend* fake) {
  qv::harness::RecoveryStepHooks hooks;
  hooks.rekey = [] { return runRekeyAndConfirmCode(); };
  hooks.stage = [] { return runRecoveryStaging(true); };
  std::shared_ptr<qv::harness::RecoveryStandIn> standIn;
  if (fake) {
    standIn = std::make_shared<qv::harness::RecoveryStandIn>(*fake, kHarnessPrincipal);
    hooks.afterStep = [standIn](std::string step) { return standIn->follow(std::move(step)); };
  }
  co_await qv::harness::runRecoverySteps(std::move(steps), std::move(hooks));
}

void printSyncEvent(const qv::SyncEvent& event) {
  std::cout << "sync event type=" << qv::memberName(event.type) << " source=" << qv::memberName(event.source)
            << " count=" << (event.count ? std::to_string(*event.count) : std::string("none"))
            << " full_cycle=" << (event.isFullCycle ? "true" : "false") << std::endl;
}

// Every event of the attached session's governor from now on; the caller
// keeps the subscription through the shutdown, whose stop events it prints.
qv::Subscription printSyncEvents() {
  auto governor = qv::Di::find<qv::SynchronizationGovernor>();
  if (!governor) return {};
  return governor->eventPipe()->listen(printSyncEvent);
}

// The folder, then the governor's start and the passes, as the sync screen
// runs them.
qv::Task<void> runSync(const Options& options) {
  auto governor = qv::Di::find<qv::SynchronizationGovernor>();
  if (!governor) throw std::runtime_error("No sync governor is attached.");
  if (options.syncFolder) {
    std::filesystem::create_directories(*options.syncFolder);
    co_await governor->setSyncPath(std::filesystem::absolute(*options.syncFolder).string());
  }
  if (options.syncPasses == 0) co_return;
  co_await governor->start();
  for (int pass = 0; pass < options.syncPasses; ++pass) {
    std::string failure;
    try {
      co_await governor->triggerSync();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (!failure.empty()) std::cout << "sync pass failed: " << failure << std::endl;
  }
}

// One run of the historical re-encryption job of a signed-in session:
// "reencryption status=... ticket=... blocker=...".
qv::Task<void> runReencryptionJob() {
  auto orchestrator = qv::Di::find<qv::epochs::HistoricalReencryptionOrchestrator>();
  if (!orchestrator) co_return;
  const qv::epochs::HistoricalReencryptionWorkerResult result = co_await orchestrator->runAvailableJob();
  std::cout << "reencryption status=" << qv::epochs::statusName(result.status)
            << " ticket=" << (result.ticket ? result.ticket->id : std::string("none"))
            << " blocker=" << result.blockerCode.value_or("none") << std::endl;
}

// A loopback backend with the sync service and the key store, whose account
// is the harness's.
// The account's Personal authority for the start-up gate: by default data
// access was never set up (sync runs); a scenario scripts another account.
void scriptAuthority(FakeBackend& fake, const std::optional<std::string>& scenario) {
  fake.enablePersonalAuthority(kHarnessAuthorityDek, 1);
  const std::string name = scenario.value_or("not-set-up");
  if (name == "not-set-up") {
    fake.setDataAccessState("not_set_up");
    return;
  }
  fake.seedUmkWrap({{"wrap_id", "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f"},
                    {"wrap_type", "recovery"},
                    {"key_id", "3b241101-e2bb-4255-8caf-4136c566a962"},
                    {"scope", "umk"},
                    {"user_id", kHarnessPrincipal},
                    {"ciphertext", "c2VhbGVk"},
                    {"metadata", {{"alg", "aes-gcm"}, {"v", 1}}}});
  fake.setDataAccessState("existing");
  if (name == "offline") {
    fake.always("GET", qv::access::paths::kLatestUmkKeyId, FakeBackend::html(503));
  } else if (name == "server-conflict") {
    fake.always("GET", qv::access::paths::kActivePersonalDekWrap, FakeBackend::apiError(409, "pointer_conflict"));
  }
}

std::unique_ptr<FakeBackend> startFakeSyncServer(std::int64_t nowSeconds, const std::optional<std::string>& authority) {
  auto fake = std::make_unique<FakeBackend>(kHarnessPrincipal, nowSeconds);
  fake->answerRefreshWith(FakeBackend::RefreshAnswer::rotate);
  fake->enableSyncService();
  fake->enablePortalKeys(kHarnessPrincipal);
  fake->addAccount("harness-user@example.com", "unused-password", {{"id", kHarnessPrincipal}});
  scriptAuthority(*fake, authority);
  // A personal re-encryption job the account's server holds for this device,
  // towards the account's active Personal data key (none while it is missing).
  if (authority != "missing-dek") fake->setActivePersonalDek("harness-target-dek", 1);
  fake->seedTicket(
      FakeBackend::historicalTicket(kHarnessTicket, kHarnessPrincipal, "", {"harness-retired-dek"}, "harness-target-dek"));
  std::cout << "fake sync server " << fake->baseUrl() << '\n';
  return fake;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::filesystem::create_directories(options.dataRoot);
  // Review reads build no capture host, but the runtime factory refuses a
  // session that names no desktop type.
  if (options.reviewDay) setenv("XDG_SESSION_TYPE", "x11", 0);
  std::unique_ptr<qv::plugins::testing::PluginHarness> keyringPlugin;
  if (options.deviceKeyring) {
    keyringPlugin = std::make_unique<qv::plugins::testing::PluginHarness>(
        "SecureStoragePlugin", qv::test::secureStoragePluginRegistration(),
        qv::plugins::testing::PluginHarness::Surface::Headless);
    auto keyring = std::make_shared<qv::PluginSecureStorage>(keyringPlugin->messenger());
    if (options.clearDeviceKeyring) {
      // A test's clean slate: every entry of the session's device keyring goes.
      std::size_t removed = 0;
      for (const auto& [key, value] : qv::runTask(keyring->readAll())) {
        qv::runTask(keyring->remove(key));
        ++removed;
      }
      std::cout << "device keyring cleared entries=" << removed << std::endl;
      return 0;
    }
    qv::installDeviceSecureStorage(std::move(keyring));
  } else {
    qv::installDeviceSecureStorage(std::make_shared<qv::test::InMemorySecureStorage>());
  }
  const std::int64_t nowSeconds = qv::SystemClock::instance().now().seconds();

  std::unique_ptr<FakeBackend> fake;
  std::optional<std::string> accountBaseUrl = options.accountBaseUrl;
  if (options.fakeAnswer) {
    fake = std::make_unique<FakeBackend>(kHarnessPrincipal, nowSeconds);
    fake->answerRefreshWith(*options.fakeAnswer);
    accountBaseUrl = fake->baseUrl();
    std::cout << "fake account server " << fake->baseUrl() << '\n';
  }

  std::unique_ptr<FakeBackend> fakeSync;
  std::optional<std::string> backendBaseUrl = options.backendBaseUrl;
  if (options.fakeSyncServer) {
    fakeSync = startFakeSyncServer(nowSeconds, options.authorityScenario);
    backendBaseUrl = fakeSync->baseUrl();
  }

  std::unique_ptr<qv::test::FakeAtlassian> fakeJira;
  std::unique_ptr<qv::test::FakeMultica> fakeMultica;
  if (options.fakeMultica) {
    fakeMultica = std::make_unique<qv::test::FakeMultica>();
    std::cout << "fake multica " << fakeMultica->baseUrl() << '\n';
  }
  std::unique_ptr<qv::test::FakeBrowserDesktop> browserDesktop;
  if (options.fakeJira) {
    fakeJira = std::make_unique<qv::test::FakeAtlassian>();
    browserDesktop = std::make_unique<qv::test::FakeBrowserDesktop>();
    browserDesktop->install();
    std::cout << "fake jira " << fakeJira->baseUrl() << '\n';
  }

  static bool failNextConfiguration = false;
  const qv::SystemEnvironment environment;
  const qv::DirectoryAssetBundle assets(options.assets);
  qv::DiHost host;
  host.loadConfiguration = [&assets, &environment, dataRoot = options.dataRoot]() -> qv::Task<qv::AppConfig> {
    return [](const qv::AssetBundle* bundle, const qv::Environment* env,
              std::filesystem::path root) -> qv::Task<qv::AppConfig> {
      if (failNextConfiguration) throw std::runtime_error("The harness refused the configuration.");
      const qv::AppConfig config = co_await qv::AppConfig::init(*bundle, *env);
      co_return qv::rerootedConfiguration(config, root);
    }(&assets, &environment, dataRoot);
  };
  if (accountBaseUrl || fakeJira || backendBaseUrl) {
    qv::AppConfigBaseUrls urls{.backendAccountBaseUrl = accountBaseUrl};
    if (backendBaseUrl) {
      urls.backendAccountBaseUrl = backendBaseUrl;
      urls.backendPortalBaseUrl = backendBaseUrl;
      urls.backendSyncBaseUrl = *backendBaseUrl + "/sync";
    }
    if (fakeJira) {
      urls.jiraBaseUrl = fakeJira->baseUrl();
      urls.jiraAuthBaseUrl = fakeJira->baseUrl();
      urls.jiraOauthProxyDomain = fakeJira->proxyDomain();
      urls.jiraRedirectUri = "http://127.0.0.1:" + std::to_string(qv::test::freeLoopbackPort()) + "/callback";
    }
    host.baseUrls = urls;
  }
  if (options.authorityState) {
    host.authorityLifecycle = [state = *options.authorityState]() {
      auto lifecycle = std::make_shared<qv::testing::FakeAuthorityLifecycle>(state);
      lifecycle->finishedRun = true;
      return lifecycle;
    };
  }
  qv::Di::installHost(std::move(host));

  auto print = [](const std::string& line) { std::cout << line << std::endl; };
  qv::StartupDiagnostics diagnostics(print);
  qv::Subscription generations = qv::Di::sessionGeneration().addListener([] {
    std::cout << "generation=" << qv::Di::sessionGeneration().value()
              << " transitioning=" << (qv::Di::isSessionTransitioning() ? "true" : "false") << '\n';
  });

  int status = 0;
  try {
    if (options.rememberedSession) qv::runTask(seedRememberedSession(options.dataRoot, nowSeconds, options.reviewJournal));
    qv::DiSetupOptions setup;
    setup.logLevel = options.logLevel;
    setup.onStartupStage = [&diagnostics](qv::StartupStage stage) { diagnostics.enter(stage); };
    setup.onStartupProfileObservation = [&diagnostics](qv::StartupProfileObservation o, bool v) {
      diagnostics.recordProfile(o, v);
    };
    try {
      qv::runTask(qv::Di::setup(std::move(setup)));
    } catch (...) {
      diagnostics.failure(std::current_exception());
      throw;
    }
    printSession("setup");
    printAuthority();
    if (fake) std::cout << "refresh requests=" << fake->refreshTokensReceived().size() << '\n';
    if (options.script) qv::runTask(runScript(nowSeconds, &failNextConfiguration));
    qv::Subscription capturePrinting;
    if (options.capture) capturePrinting = runCapture(*options.capture, options.captureSeconds);
    if (options.reviewDay) qv::runTask(printReviewDay(options.dataRoot, *options.journal, *options.reviewDay));
    if (options.jiraConnect) qv::runTask(connectJira());
    if (fakeMultica) qv::runTask(runMultica(options.multica, fakeMultica->baseUrl()));
    qv::Subscription syncPrinting;
    if (options.syncFolder || options.syncPasses > 0) syncPrinting = printSyncEvents();
    if (options.jiraProjects) qv::runTask(printJiraProjects());
    if (options.jiraIssues) qv::runTask(printJiraCompletion());
    if (options.httpSync || options.seedPersonalAccess || !options.accessMethods.empty()) {
      qv::runTask(runAccessMethods(options));
    }
    if (options.rekey) qv::runTask(runRekey());
    if (options.recoverySource) qv::runTask(printRecoverySource());
    if (options.recoveryInspect) qv::runTask(printRecoveryInspection());
    if (options.recoveryAttest) qv::runTask(runRecoveryAttestation());
    if (options.recoveryStage) qv::runTask(runRecoveryStaging());
    if (options.identityRepair) qv::runTask(runIdentityRepair(*options.identityRepair));
    if (options.enroll) qv::runTask(runEnrollment(*options.enroll == "virgin"));
    if (options.seedLocalOnlyEpochs > 0) qv::runTask(seedLocalOnlyEpochs(options.seedLocalOnlyEpochs));
    // After the seeding: the recovery steps find the seeded history in place.
    if (!options.recoverySteps.empty()) qv::runTask(runRecoverySteps(options.recoverySteps, fakeSync.get()));
    if (options.reconcile) qv::runTask(runReconciliation());
    // After the access methods: a worklog record is sealed under the UMK they set up.
    if (!options.jiraWorklogs.empty()) qv::runTask(publishJiraWorklogs(options.jiraWorklogs, *fakeJira));
    if (options.syncFolder || options.syncPasses > 0) qv::runTask(runSync(options));
    if (fakeSync && options.syncPasses > 0) qv::runTask(runReencryptionJob());
    qv::runTask(qv::Di::shutdownApplication());
    std::cout << "shutdown complete\n";
    if (fakeSync) {
      for (const qv::test::FakeHttpRequest& request : fakeSync->requests())
        std::cout << "fake request " << request.method << ' ' << request.path << '\n';
    }
  } catch (const std::exception& error) {
    std::cout << "failed: " << error.what() << '\n';
    status = 1;
  }
  // The plugin goes before the process's statics: nothing may reach it after.
  qv::installDeviceSecureStorage(std::make_shared<qv::test::InMemorySecureStorage>());
  return status;
}
