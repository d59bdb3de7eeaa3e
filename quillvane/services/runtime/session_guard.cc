#include "quillvane/services/runtime/session_guard.h"

#include <utility>

namespace qv {

SessionGuard& SessionGuard::then(SessionCheck check) {
  if (check) checks_.push_back(std::move(check));
  return *this;
}

Task<void> SessionGuard::operator()() const {
  return runAll(std::make_shared<const std::vector<SessionCheck>>(checks_));
}

SessionCheck SessionGuard::asCheck() const {
  auto checks = std::make_shared<const std::vector<SessionCheck>>(checks_);
  return [checks]() { return runAll(checks); };
}

Task<void> SessionGuard::runAll(std::shared_ptr<const std::vector<SessionCheck>> checks) {
  for (const auto& check : *checks) co_await check();
}

}  // namespace qv
