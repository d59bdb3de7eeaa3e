// For the task editor's display tests: editors over a real entry database
// file and a real Epoch store, a fake clock, a navigator that records how
// the editor leaves, and a log whose lines can be read.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/testing/in_memory_keyring_store.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/screens/task_editor/task_editor_page.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace qv::test {

// Records how the editor leaves: each pop, each replacement.
class LeavingNavigator final : public Navigator {
 public:
  Task<std::any> pushNamed(const std::string& name, std::any) override {
    pushed.push_back(name);
    Completer<std::any> done;
    done.complete(std::any());
    return done.future();
  }
  bool pop(std::any) override {
    ++pops;
    return true;
  }
  void replaceNamed(const std::string& name, std::any arguments) override {
    replaced.push_back(name);
    replacedWith.push_back(std::any_cast<schema::EpochEntity>(arguments));
  }
  RoutePtr currentRoute() const override { return nullptr; }

  int pops = 0;
  std::vector<std::string> pushed;
  std::vector<std::string> replaced;
  std::vector<schema::EpochEntity> replacedWith;
};

class EditorStillWindow final : public WindowControls {
 public:
  void startMove(const PointerPress&) override {}
  void startResize(WindowEdge, const PointerPress&) override {}
  bool isMaximized() override { return false; }
  void maximize() override {}
  void unmaximize() override {}
  void minimize() override {}
  void close() override {}
};

class TaskEditorWorld : public ::testing::Test, protected InMemoryKeyringStore {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }

  void SetUp() override { navigation_->attach(navigator_); }

  void TearDown() override {
    closeEditor();
    if (store_ && !store_->isStopped()) {
      try {
        runTask(store_->dispose());
      } catch (...) {
      }
    }
    store_.reset();
    runTask(database_->close());
  }

  void makeStore() {
    EpochsBlocCollaborators collaborators = storeCollaborators(clock_);
    bool* refuse = &refuseMutations_;
    collaborators.personalMutationGuard = [refuse]() -> Task<void> {
      if (*refuse) throw crypto::StateError("Personal changes are on hold.");
      co_return;
    };
    store_ = EpochsBloc::create(std::move(collaborators));
  }

  TaskEditorServices services() {
    if (!store_) makeStore();
    TaskEditorServices services;
    services.navigation = navigation_;
    services.log = logger_;
    services.epochs = store_;
    services.keyManager = keyManager_;
    services.sync = sync_;
    services.workspaces = workspaces_;
    services.preferences = preferences_;
    services.profileId = profileId_;
    return services;
  }

  // Shows the route's page for `argument` in a frame of the window's size.
  TaskEditorPage& openPage(const std::any& argument) {
    closeEditor();
    TaskEditor::Options options;
    options.clock = &clock_;
    options.windowControls = std::make_shared<EditorStillWindow>();
    if (adjustOptions_) adjustOptions_(options);
    page_ = std::make_unique<TaskEditorPage>(argument, [this] { return services(); }, std::move(options));
    frame_ = std::make_unique<AppFrame>("Quillvane", MaterialTheme().light(), MaterialTheme().dark(), theme_);
    frame_->add(*page_);
    window_.add(*frame_);
    window_.showAndWait();
    activate();
    EXPECT_TRUE(qv::testing::runUntil([&] { return page_->get_allocated_height() >= 700; }));
    return *page_;
  }

  // The editor for `epoch`, once its loaders answered.
  TaskEditor& openEditor(const schema::EpochEntity& epoch) {
    TaskEditor* editor = openPage(epoch).editor();
    EXPECT_NE(editor, nullptr);
    EXPECT_TRUE(waitFor([&] { return editor->loadersSettled(); }));
    qv::testing::pumpEvents();
    return *editor;
  }

  void activate() { qv::testing::giveKeyboardFocus(window_); }

  void closeEditor() {
    if (!page_) return;
    window_.remove();
    frame_->remove();
    page_.reset();
    frame_.reset();
    qv::testing::pumpEvents();
  }

  // The stored Epoch, in display form.
  std::optional<schema::EpochEntity> stored(const std::string& id) {
    if (!store_) makeStore();
    return runTask(store_->epochById(id));
  }
  std::string add(schema::EpochEntity epoch) {
    if (!epoch.id) epoch.id = "e-" + generateUuidV4().substr(0, 8);
    runTask(database_->epochsDao().addEpoch(epoch));
    return *epoch.id;
  }
  std::vector<schema::Epoch> live() { return runTask(database_->epochsDao().getEpochs()); }

  // The row's CRDT stamp, read past the data access layer.
  std::string stampOf(const std::string& id) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    std::string stamp;
    if (sqlite3_prepare_v2(db, "SELECT hlc FROM epochs WHERE id = ?", -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
        stamp = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return stamp;
  }

  schema::EpochEntity ended(Instant start, Duration length, std::string title, std::string body = "") {
    schema::EpochEntity epoch;
    epoch.start = start;
    epoch.end = start + length;
    epoch.title = std::move(title);
    epoch.body = std::move(body);
    epoch.userId = "user-1";
    return epoch;
  }

  // A new Epoch as "Add earlier activity" opens it.
  schema::EpochEntity fresh(std::string title) {
    schema::EpochEntity epoch;
    epoch.start = clock_.now();
    epoch.title = std::move(title);
    return epoch;
  }

  // The snack bar's text once one shows.
  std::string snackBarText(TaskEditor& editor) {
    SnackBarHost& host = editor.scaffold().snackBarHost();
    waitFor([&] { return !host.messageLabel().get_text().empty(); });
    return host.messageLabel().get_text();
  }
  const std::optional<SnackBarMessage>& shownMessage(TaskEditor& editor) {
    return editor.scaffold().snackBarHost().queue().current();
  }

  bool waitFor(const std::function<bool()>& done) { return qv::testing::runUntil(done); }

  static Instant at(int hour, int minute) {
    GDateTime* local = g_date_time_new_local(2025, 12, 14, hour, minute, 0);
    const Instant instant = Instant::fromSeconds(g_date_time_to_unix(local));
    g_date_time_unref(local);
    return instant;
  }

  qv::testing::LocalZoneScope zone_{"Europe/Berlin"};
  FakeClock clock_{at(15, 0)};
  ThemeMode theme_ = ThemeMode::light;
  std::shared_ptr<PreferenceStore> preferences_ =
      std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir_.path()));
  std::shared_ptr<SynchronizationBloc> sync_ = std::make_shared<SynchronizationBloc>(preferences_);
  std::function<Task<std::vector<WorkspaceMetadata>>()> workspaces_;
  bool refuseMutations_ = false;
  std::shared_ptr<NavigationService> navigation_ = std::make_shared<NavigationService>();
  LeavingNavigator navigator_;
  qv::testing::TestWindow window_;
  std::unique_ptr<AppFrame> frame_;
  std::unique_ptr<TaskEditorPage> page_;
  // Applied to the editor's options before each opening.
  std::function<void(TaskEditor::Options&)> adjustOptions_;
};

}  // namespace qv::test
