// The fake's scripted moves of the account's active Personal DEK pointer,
// for the access reconciliation's tests.
#include <utility>

#include "testing/fakes/fake_backend.h"

namespace qv::test {

void FakeBackend::movePersonalDekPointerOnRequests(std::vector<std::pair<std::string, int>> pointers) {
  std::lock_guard lock(mutex_);
  for (auto& pointer : pointers) pointer_moves_.push_back(std::move(pointer));
}

std::size_t FakeBackend::pendingPersonalDekPointerMoves() const {
  std::lock_guard lock(mutex_);
  return pointer_moves_.size();
}

std::optional<nlohmann::ordered_json> FakeBackend::nextPersonalPointerMoveLocked(const std::string& userId) {
  if (pointer_moves_.empty()) return std::nullopt;
  auto [dekId, generation] = pointer_moves_.front();
  pointer_moves_.erase(pointer_moves_.begin());
  return nlohmann::ordered_json{
      {"dek_id", dekId}, {"scope", "personal"}, {"user_id", userId}, {"generation", generation}};
}

}  // namespace qv::test
