// What the update checks read of the autotracking coordinator: the parts of
// its UI state that concern the desktop integration, and whether a review
// preset change is in progress, each with a change signal. The coordinator
// (or an adapter over its notifiers) implements it; NotifierHostRuntimeSource
// serves where the state is held in plain notifiers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/notifier.h"
#include "base/async/subscription.h"

namespace qv::update {

// The coordinator's integration states, by the names it publishes.
enum class IntegrationState { notRequired, missing, activationFailed, incompatible, degraded, healthy, unsupported };

std::string_view integrationStateName(IntegrationState state);

struct HostRuntimeState {
  bool explicitlyEnabled = false;  // the user switched capture on
  IntegrationState integration = IntegrationState::notRequired;
  std::optional<std::string> installedVersion;
  std::optional<std::int64_t> installedProtocol;

  bool operator==(const HostRuntimeState&) const = default;
};

class HostRuntimeSource {
 public:
  virtual ~HostRuntimeSource() = default;

  virtual HostRuntimeState uiState() const = 0;
  virtual bool reviewPresetChangeInProgress() const = 0;
  virtual Subscription onUiStateChanged(std::function<void()> listener) = 0;
  virtual Subscription onReviewPresetChanged(std::function<void()> listener) = 0;
};

class NotifierHostRuntimeSource final : public HostRuntimeSource {
 public:
  explicit NotifierHostRuntimeSource(HostRuntimeState initial = {}) : ui_state_(std::move(initial)) {}

  ValueNotifier<HostRuntimeState>& uiStateNotifier() { return ui_state_; }
  ValueNotifier<bool>& presetChangeNotifier() { return preset_changing_; }

  HostRuntimeState uiState() const override { return ui_state_.value(); }
  bool reviewPresetChangeInProgress() const override { return preset_changing_.value(); }
  Subscription onUiStateChanged(std::function<void()> listener) override {
    return ui_state_.addListener(std::move(listener));
  }
  Subscription onReviewPresetChanged(std::function<void()> listener) override {
    return preset_changing_.addListener(std::move(listener));
  }

 private:
  ValueNotifier<HostRuntimeState> ui_state_;
  ValueNotifier<bool> preset_changing_{false};
};

}  // namespace qv::update
