// For the recovery panels' display tests: comparisons and operation states
// as the real readers make them from the loopback backend's documents, a
// themed window that holds one panel, screenshots of real windows with
// their texts shown whole, and a person's pointer and keyboard.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/screens/encryption_settings/testing/x11_input.h"
#include "quillvane/services/recovery/personal_recovery_inspection_client.h"
#include "quillvane/services/recovery/personal_recovery_operation_status.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "testing/fakes/fake_backend.h"

namespace qv::recovery_screens::test {

using OJson = nlohmann::ordered_json;
using InspectionState = qv::test::FakeBackend::RecoveryInspectionState;
using encryption_settings::test::click;
using encryption_settings::test::press;
using encryption_settings::test::xdotool;

inline constexpr char kPrincipal[] = "principal-1";
inline constexpr char kOperation[] = "0b6f5a0e-3c1d-4f7a-9b2e-1a2b3c4d5e6f";

inline recovery_hold::LocalRecoveryPendingState pendingState() {
  recovery_hold::LocalRecoveryPendingState pending;
  pending.profileId = "p_1";
  pending.operationId = "op-1";
  pending.phase = recovery_hold::LocalRecoveryPendingPhase::localHistoryCommitted;
  pending.sourceUmkKeyId = "umk-1";
  pending.sourcePersonalDekIds = {"dek-1"};
  pending.sourceRecordDekIds = {"dek-0"};
  pending.candidateUmkKeyId = "umk-2";
  pending.candidatePersonalDekId = "dek-9";
  pending.sourceHistoryCheckpoint = std::string(64, 'a');
  pending.candidateHistoryCheckpoint = std::string(64, 'b');
  pending.historyCheckpointContract = "personal_history_checkpoint.v1";
  return pending;
}

inline OJson operationElement(const std::string& state) {
  return {{"operation_id", "op-1"},
          {"source_umk_key_id", "umk-1"},
          {"candidate_umk_key_id", "umk-2"},
          {"source_personal_dek_ids", {"dek-0", "dek-1"}},
          {"candidate_personal_dek_id", "dek-9"},
          {"state", state},
          {"verified_steps", OJson::array()},
          {"blockers", OJson::array()}};
}

// A server that agrees with the hold, with 3 records (1 tombstone) and two
// team workspaces affected; its operation is still staging.
inline InspectionState agreeingServer() {
  InspectionState state;
  state.principal = kPrincipal;
  state.umkLatestKeyId = "umk-1";
  state.activeDekId = "dek-1";
  state.dekIds = {"dek-1", "dek-9"};
  state.recordDekIds = {"dek-0"};
  state.coverage = OJson::array({{{"umk_key_id", "umk-1"},
                                  {"covered_dek_ids", {"dek-0", "dek-1"}},
                                  {"missing_content_key_dek_ids", OJson::array()},
                                  {"deleted_content_key_dek_ids", OJson::array()},
                                  {"active_dek_covered", true}}});
  state.history = OJson{{"status", "available"},
                        {"contract", "personal_history_checkpoint.v1"},
                        {"digest", std::string(64, 'a')},
                        {"record_count", 3},
                        {"tombstone_count", 1}};
  state.operationPresent = true;
  state.operationStatus = "present";
  state.operations = {operationElement("staging")};
  state.affectedWorkspaceCount = 2;
  return state;
}

inline recovery::PersonalRecoveryComparison comparisonOf(const InspectionState& server) {
  return recovery::comparePersonalRecoveryInspection(
      kPrincipal, std::nullopt, recovery::PersonalHistoryCheckpoint{std::string(64, 'b'), 3, 1}, pendingState(),
      recovery::PersonalRecoveryInspectionSnapshot::fromJson(qv::test::FakeBackend::recoveryInspectionDocument(server)));
}

inline recovery::PersonalRecoveryOperationStatus operationStatus(const std::string& state, int receipts) {
  const OJson preconditions = {{"operation_id", kOperation}, {"receipts", OJson::array()}};
  const OJson seen = {{"contract", "personal_recovery_observation.v1"},
                      {"mutation_preconditions", preconditions},
                      {"version", qv::test::FakeBackend::contractDigest(preconditions)},
                      {"reservation", "none"}};
  OJson steps = OJson::array();
  const char* names[] = {"candidate_coverage", "candidate_access_method", "candidate_keypair",
                         "candidate_content_key", "personal_dek_wrap:aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"};
  for (int i = 0; i < receipts; ++i) steps.push_back({{"step", names[i]}});
  return recovery::PersonalRecoveryOperationStatus::fromJson(
      {{"contract", "personal_recovery_operation.v1"},
       {"operation_id", kOperation},
       {"recovery_capability", "personal_dek_activation_lineage.v1"},
       {"cutover_generation", 2},
       {"source_umk_key_id", "11111111-1111-4111-8111-111111111111"},
       {"candidate_umk_key_id", "22222222-2222-4222-8222-222222222222"},
       {"source_personal_dek_ids", {"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"}},
       {"candidate_personal_dek_id", "cccccccc-cccc-4ccc-8ccc-cccccccccccc"},
       {"state", state},
       {"step_receipts", steps},
       {"blockers", OJson::array()},
       {"expected_observation", seen},
       {"expected_observation_version", seen["version"]}});
}

inline bool shows(Gtk::Widget* widget) { return widget != nullptr && widget->get_mapped(); }
inline std::string textOf(Gtk::Label* label) { return label ? std::string(label->get_text()) : std::string(); }

// A themed, undecorated window at the screen's corner holding one panel.
class PanelWindow {
 public:
  // `fitted`: as tall as what it holds when shown, for a screenshot that
  // shows all of it and nothing more.
  explicit PanelWindow(bool fitted = false) {
    box_.set_border_width(16);
    frame_.add(box_);
    window_.add(frame_);
    window_.move(0, 0);
    if (fitted) window_.set_default_size(396, 1);
  }
  ~PanelWindow() {
    for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
      if (dynamic_cast<Gtk::Dialog*>(top) != nullptr) top->hide();
    }
    testing::pumpEvents();
  }
  void hold(Gtk::Widget& panel) {
    box_.pack_start(panel, Gtk::PACK_SHRINK);
    // A panel that shows itself only with something to say decides alone.
    if (!panel.get_no_show_all()) panel.show();
    window_.showAndWait();
  }
  void release(Gtk::Widget& panel) { box_.remove(panel); }
  void setTheme(ThemeMode mode) {
    frame_.setThemeMode(mode);
    testing::pumpEvents();
  }
  Gtk::Window& window() { return window_; }

 private:
  MaterialTheme material_;
  AppFrame frame_{"Quillvane", material_.light(), material_.dark(), ThemeMode::light};
  Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 0};
  testing::TestWindow window_;
};

// Each mapped label under `root` has the height its text needs at its width.
inline void expectTextsWhole(Gtk::Widget& root) {
  std::function<void(Gtk::Widget&)> visit = [&](Gtk::Widget& widget) {
    if (!widget.get_mapped()) return;
    if (auto* expander = dynamic_cast<Gtk::Expander*>(&widget); expander && !expander->get_expanded()) return;
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
      int minimum = 0;
      int natural = 0;
      label->get_preferred_height_for_width(label->get_allocated_width(), minimum, natural);
      EXPECT_GE(label->get_allocated_height(), minimum) << "clipped: " << std::string(label->get_text());
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
      for (Gtk::Widget* child : container->get_children()) visit(*child);
    }
  };
  visit(root);
  Gtk::Widget* top = root.get_toplevel();
  if (top == &root) return;
  int x = 0;
  int y = 0;
  ASSERT_TRUE(root.translate_coordinates(*top, 0, root.get_allocated_height(), x, y));
  EXPECT_LE(y, top->get_allocated_height()) << "the window cuts its content off";
}

// The window as the display shows it, saved as <name>.png.
inline void snap(Gtk::Window& window, const std::string& name) {
  ASSERT_TRUE(testing::runUntil([&] { return window.get_mapped() && window.get_allocated_width() > 1; }));
  testing::waitForFrames(window, 4);
  testing::pumpEvents();
  Glib::RefPtr<Gdk::Window> surface = window.get_window();
  Glib::RefPtr<Gdk::Pixbuf> pixels = Gdk::Pixbuf::create(surface, 0, 0, surface->get_width(), surface->get_height());
  ASSERT_TRUE(pixels);
  const std::filesystem::path file = testing::screenshotDirectory() / (name + ".png");
  pixels->save(file.string(), "png");
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

// The first mapped dialog of type T.
template <class T = Gtk::Dialog>
T* shownDialog() {
  for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
    if (auto* found = dynamic_cast<T*>(top); found && found->get_mapped()) return found;
  }
  return nullptr;
}

}  // namespace qv::recovery_screens::test
