// A fresh local profile for benchmarks that start the bundle: its own home
// and XDG folders, made by the bundle's first start (the inspection socket
// names its entry database), with its settings written the way the
// settings sheet leaves them. Needs a display and the Secret Service
// (scripts/test-session).
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "bench/startup/startup_process.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/autotracking/capture/shared_preferences_enablement_store.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/profile_path_resolver.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "testing/fakes/temp_dir.h"
// Last: its Xlib header defines macros (None, Bool) that other headers use as names.
#include "quillvane/app/testing/bundle_driver.h"

namespace qv::bench {

namespace fs = std::filesystem;

// A snapshot of the started session once it is ready.
inline nlohmann::json readySnapshot(const fs::path& socket) {
  if (!qv::test::waitForReadySnapshot(socket)) throw std::runtime_error("the bundle's session never became ready");
  return nlohmann::json::parse(qv::test::inspect(socket));
}

// A local profile of its own: home and XDG folders in a temporary tree.
class Profile {
 public:
  // The bundle's first start creates the profile; the view is set to the list
  // (each benchmark sets the view it measures).
  Profile() {
    for (const char* folder : {"home", "data", "config", "cache"}) fs::create_directories(dir_.file(folder));
    fs::create_directories(dir_.file("sockets"));
    fs::permissions(dir_.file("sockets"), fs::perms::owner_all, fs::perm_options::replace);

    std::map<std::string, std::string> inspected = environment();
    inspected["QUILLVANE_QA_INSPECTION_SOCKET"] = dir_.file("sockets").string() + "/inspection.sock";
    const StartConditions* conditions = StartConditions::held();
    if (conditions == nullptr) throw std::runtime_error("no display: run inside scripts/test-session");
    std::unique_ptr<SpawnedProgram> started = startUnderConditions(*conditions, kBundle, inspected);
    Drain drain(started->standardError());
    nlohmann::json snapshot;
    std::exception_ptr failure;
    try {
      snapshot = readySnapshot(inspected["QUILLVANE_QA_INSPECTION_SOCKET"]);
    } catch (...) {
      failure = std::current_exception();
    }
    stopDrained(*started, drain);
    if (failure) std::rethrow_exception(failure);

    database_ = snapshot.at("paths").at("database").get<std::string>();
    profile_id_ = snapshot.at("profile").at("id").get<std::string>();
    // <data root>/profiles/<id>/local.sqlite
    data_root_ = database_.parent_path().parent_path().parent_path();
    if (qv::ProfilePathResolver(data_root_).profileDirectory(profile_id_) != database_.parent_path()) {
      throw std::runtime_error("the entry database " + database_.string() + " is not in a profile folder");
    }
    preferences_ = std::make_shared<qv::PreferenceStore>(qv::PreferenceStore::fileIn(data_root_));
    qv::autotracking::SharedPreferencesAutotrackingEnablementStore tracking([store = preferences_] { return store; });
    qv::runTask(tracking.writeTrackingView(qv::autotracking::TrackingView::list));
  }

  // The view the next start opens on, as the settings sheet leaves it.
  void useView(qv::autotracking::TrackingView view) {
    qv::autotracking::SharedPreferencesAutotrackingEnablementStore tracking([store = preferences_] { return store; });
    qv::runTask(tracking.writeTrackingView(view));
  }

  // Capture switched on, as the settings sheet leaves it.
  void enableCapture() {
    qv::autotracking::SharedPreferencesAutotrackingEnablementStore tracking([store = preferences_] { return store; });
    qv::runTask(tracking.writeCaptureEnabled(true));
  }
  // Active-window screenshots switched on, as the privacy page leaves it.
  void enableScreenshots() {
    qv::autotracking::SharedPreferencesAutotrackingEnablementStore tracking([store = preferences_] { return store; });
    qv::autotracking::AutotrackingPrivacyPolicy policy = qv::runTask(tracking.readPrivacyPolicy(profile_id_));
    policy.captureScreenshots = true;
    qv::runTask(tracking.writePrivacyPolicy(policy));
  }
  fs::path directory() const { return database_.parent_path(); }
  fs::path logFile() const { return directory() / "quillvane.log"; }

  // Without the inspection socket, as a person starts it.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", dir_.file("home").string()},
            {"XDG_DATA_HOME", dir_.file("data").string()},
            {"XDG_CONFIG_HOME", dir_.file("config").string()},
            {"XDG_CACHE_HOME", dir_.file("cache").string()}};
  }

  // 10k finished private Epochs, an hour apart up to an hour ago, written as
  // the store writes a new Epoch: plaintext unless the profile's setting
  // seals them, which a fresh local profile never does.
  // With `running`, the newest of them started ten minutes ago and runs.
  void fill(int count, bool running = false) {
    if (preferences_->getBool(qv::kEncryptionEnabledPreference).value_or(false)) {
      throw std::runtime_error("the profile seals its Epochs; this benchmark writes plaintext ones only");
    }
    std::shared_ptr<qv::schema::Database> database =
        qv::schema::Database::withConfig(std::make_shared<qv::schema::AutotrackingNativeSqliteConfig>(database_));
    std::function<qv::Task<void>()> write = [database, count, running]() -> qv::Task<void> {
      const qv::Instant now = qv::SystemClock::instance().now();
      const qv::Instant latest = now - std::chrono::hours(1);
      for (int i = 0; i < count; ++i) {
        qv::schema::EpochEntity epoch;
        epoch.id = qv::generateUuidV4();
        epoch.start = qv::Instant::fromSeconds((latest - std::chrono::hours(i)).seconds());
        epoch.end = epoch.start + std::chrono::minutes(25 + i % 30);
        if (running && i == 0) {
          epoch.start = qv::Instant::fromSeconds((now - std::chrono::minutes(10)).seconds());
          epoch.end = std::nullopt;
        }
        epoch.title = "PROJ-" + std::to_string(i % 50) + " Task number " + std::to_string(i);
        epoch.visibility = "private";
        co_await database->epochsDao().addEpoch(std::move(epoch));
      }
    };
    qv::runTask(database->connection().transaction(write));
    const std::size_t stored = qv::runTask(database->epochsDao().getEpochs()).size();
    qv::runTask(database->close());
    if (stored != static_cast<std::size_t>(count)) {
      throw std::runtime_error("the profile holds " + std::to_string(stored) + " Epochs");
    }
  }

 private:
  qv::test::TempDir dir_;
  fs::path database_;
  std::string profile_id_;
  fs::path data_root_;
  std::shared_ptr<qv::PreferenceStore> preferences_;
};

// Whether the file holds `text`.
inline bool fileHas(const fs::path& file, const std::string& text) {
  std::ifstream in(file);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return content.find(text) != std::string::npos;
}

}  // namespace qv::bench
