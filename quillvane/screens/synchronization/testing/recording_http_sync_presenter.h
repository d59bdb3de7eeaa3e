// Test-only: a presenter that records the section's snack bars and answers
// its two dialogs as the test scripts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quillvane/screens/synchronization/http_sync_option.h"

namespace qv::synchronization::testing {

class RecordingPresenter final : public HttpSyncOptionPresenter {
 public:
  void rebuild() override { ++rebuilds; }
  void showSnackBar(const std::string& message, AppSnackBarSeverity severity) override {
    snackBars.push_back(message);
    severities.push_back(severity);
  }
  Task<PlaintextProtectionAction> showPlaintextProtectionDialog(std::int64_t count) override {
    plaintextDialogs.push_back(count);
    if (onPlaintextDialog) onPlaintextDialog();
    co_return plaintextAnswer;
  }
  Task<bool> showResetHttpSyncDialog() override {
    ++resetDialogs;
    co_return confirmsReset;
  }

  int rebuilds = 0;
  std::vector<std::string> snackBars;
  std::vector<AppSnackBarSeverity> severities;
  std::vector<std::int64_t> plaintextDialogs;
  std::function<void()> onPlaintextDialog;
  PlaintextProtectionAction plaintextAnswer = PlaintextProtectionAction::cancel;
  int resetDialogs = 0;
  bool confirmsReset = false;
};

}  // namespace qv::synchronization::testing
