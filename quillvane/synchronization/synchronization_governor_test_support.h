// Test-only: a governor over one HTTP sync device (its own entry database,
// preferences and sync settings, the real backend client against the
// loopback sync service), driven on virtual time. The account payload is
// what the test scripts for "GET /me/".
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/synchronization/http/http_sync_test_support.h"
#include "quillvane/synchronization/synchronization_governor.h"

namespace qv::test {

class GovernorWorld {
 public:
  explicit GovernorWorld(nlohmann::json account = {{"workspace_id", sync::http::test::kPersonalScope}})
      : device_(backend) {
    backend.enableSyncService();
    setAccount(std::move(account));
    // The folder transport keeps its key in the profile's secure storage.
    SynchronizationBlocCollaborators settings;
    settings.preferences = device_.prefs;
    settings.httpSyncGuard = []() -> Task<void> { co_return; };
    settings.logger = device_.log;
    settings.secureStorage = device_.secrets;
    device_.bloc = std::make_shared<SynchronizationBloc>(std::move(settings));
    runTask(device_.bloc->setEncryptionEnabled(true));
    SynchronizationGovernorCollaborators with;
    with.database = device_.database;
    with.settings = device_.bloc;
    with.api = device_.api;
    with.log = device_.log;
    with.secureStorage = device_.secrets;
    with.clock = &scheduler.clock();
    with.currentUserId = [this]() -> Task<std::optional<std::string>> { co_return currentUserId; };
    with.fetchActivePersonalDekId = [this](std::string userId) -> Task<std::optional<std::string>> {
      personalDekLookupsFor.push_back(userId);
      co_return device_.activePersonalDek;
    };
    with.fetchActiveWorkspaceDekId = [](std::string) -> Task<std::optional<std::string>> { co_return std::nullopt; };
    with.addHttpServices = [this](sync::http::NetworkSyncCollaborators& http) {
      sync::http::NetworkSyncCollaborators seams = device_.collaborators();
      http.keyManager = seams.keyManager;
      http.reencryption = seams.reencryption;
      http.pendingWraps = pendingWraps;
    };
    governor = std::make_shared<SynchronizationGovernor>(std::move(with));
  }
  ~GovernorWorld() {
    if (::testing::Test::HasFailure()) {
      std::cerr << device_.logText();
      for (const SyncEvent& event : events)
        if (event.error) std::cerr << "event error: " << sync::http::syncFailureText(event.error) << "\n";
    }
    subscription_.cancel();
    if (governor) run(governor->stop());
    governor.reset();
  }

  void setAccount(nlohmann::json account) { backend.always("GET", "/me/", FakeHttpResponse::json(200, account)); }
  void enableHttp() { runTask(device_.bloc->setHttpSyncEnabled(true)); }
  void init(Duration period = std::chrono::seconds(120)) { run(governor->init(period, nullptr)); }

  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler, std::move(task));
  }

  // Records every later event (the replayed one is left out).
  void recordEvents() {
    bool replay = governor->eventPipe()->hasValue();
    subscription_ = governor->eventPipe()->listen([this, replay](const SyncEvent& event) mutable {
      if (replay) {
        replay = false;
        return;
      }
      events.push_back(event);
    });
  }
  // "type/source" of each recorded event.
  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const SyncEvent& event : events)
      names.push_back(std::string(memberName(event.type)) + "/" + std::string(memberName(event.source)));
    return names;
  }

  sync::http::test::HttpSyncDevice& device() { return device_; }

  FakeBackend backend{sync::http::test::kPrincipal};
  VirtualScheduler scheduler;
  std::shared_ptr<SynchronizationGovernor> governor;
  std::vector<SyncEvent> events;
  std::function<sync::http::PendingWrapSources()> pendingWraps;
  std::optional<std::string> currentUserId = std::string(sync::http::test::kPrincipal);
  std::vector<std::string> personalDekLookupsFor;

 private:
  sync::http::test::HttpSyncDevice device_;
  Subscription subscription_;
};

}  // namespace qv::test
