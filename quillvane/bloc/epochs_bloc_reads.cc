// The Epoch store's one-off reads for the screens and the acceptance of
// autotracking suggestions, each through the coherent presentation gate,
// the title statistics and suggestions, the billable default of a new
// Epoch and the CSV export.
#include <algorithm>
#include <utility>

#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/api/project_resolution_service.h"
#include "quillvane/services/epochs/epoch_entity_rules.h"
#include "quillvane/services/title_autocomplete/autocomplete_entry.h"
#include "quillvane/services/title_autocomplete/title_ranking.h"
#include "quillvane_schema/dao/epochs_dao.h"

namespace qv {
namespace {

std::vector<EpochEntity> storedForms(const std::vector<schema::Epoch>& rows) {
  std::vector<EpochEntity> epochs;
  epochs.reserve(rows.size());
  for (const schema::Epoch& row : rows) epochs.push_back(schema::EpochsDao::toEntity(row));
  return epochs;
}

}  // namespace

// --- Reads

Task<bool> EpochsBloc::isTracking() {
  if (isStopped_) co_return false;
  // Only the end decides, and the stored rows carry it: nothing to decrypt.
  bool running = false;
  std::function<Task<void>()> read = [this, &running]() -> Task<void> {
    std::vector<schema::Epoch> rows = co_await database_->epochsDao().getRunningEpochs();
    running = !rows.empty();
  };
  co_await runGatedRead(std::move(read));
  co_return running;
}

Task<std::vector<EpochEntity>> EpochsBloc::storedEpochsThroughGate(
    std::function<Task<std::vector<schema::Epoch>>()> load) {
  std::vector<EpochEntity> found;
  std::function<Task<void>()> read = [&found, &load]() -> Task<void> {
    std::vector<schema::Epoch> rows = co_await load();
    found = storedForms(rows);
  };
  co_await runGatedRead(std::move(read));
  co_return found;
}

Task<std::vector<EpochEntity>> EpochsBloc::epochsBetween(schema::TimeRange range) {
  std::function<Task<std::vector<schema::Epoch>>()> load = [this, range] {
    return database_->epochsDao().getEpochsInRange(range);
  };
  co_return co_await storedEpochsThroughGate(std::move(load));
}

Task<std::vector<EpochEntity>> EpochsBloc::epochsIntersecting(Instant instant) {
  std::function<Task<std::vector<schema::Epoch>>()> load = [this, instant] {
    return database_->epochsDao().getIntersectingEpochs(instant);
  };
  co_return co_await storedEpochsThroughGate(std::move(load));
}

Task<std::vector<EpochEntity>> EpochsBloc::liveEpochsShown() {
  std::vector<schema::Epoch> rows = co_await database_->epochsDao().getEpochs();
  co_return co_await decryptRows(std::move(rows));
}

Task<std::vector<EpochEntity>> EpochsBloc::relatedEpochs(EpochEntity epoch) {
  std::vector<EpochEntity> related;
  std::function<Task<void>()> read = [this, &related, &epoch]() -> Task<void> {
    related = co_await liveEpochsShown();
    std::erase_if(related, [&](const EpochEntity& other) {
      return other.category != epoch.category || other.title != epoch.title || (epoch.id && other.id == epoch.id);
    });
  };
  co_await runGatedRead(std::move(read));
  co_return related;
}

Task<std::string> EpochsBloc::toCSV() {
  std::string document;
  std::function<Task<void>()> read = [this, &document]() -> Task<void> {
    std::vector<EpochEntity> shown = co_await liveEpochsShown();
    document = epochs::epochsToCsv(std::move(shown), *clock_);
  };
  co_await runGatedRead(std::move(read));
  co_return document;
}

// --- Title statistics

void EpochsBloc::rebuildTaskStatistics(const std::vector<EpochEntity>& epochs) {
  taskFrequency_.clear();
  taskRecency_.clear();
  greatestTaskFrequency_ = 0;
  for (const EpochEntity& epoch : epochs) {
    greatestTaskFrequency_ = std::max(greatestTaskFrequency_, ++taskFrequency_[epoch.title]);
    auto [latest, added] = taskRecency_.try_emplace(epoch.title, epoch.start);
    if (!added && latest->second < epoch.start) latest->second = epoch.start;
  }
}

void EpochsBloc::updateTaskUsage(const std::string& title) {
  greatestTaskFrequency_ = std::max(greatestTaskFrequency_, ++taskFrequency_[title]);
  taskRecency_[title] = clock_->now();
  // The index keeps the scores it was built with until the next publication.
  autocompleteResults_.clear();
}

double EpochsBloc::getTaskFrequency(const std::string& title) const {
  const auto found = taskFrequency_.find(title);
  if (found == taskFrequency_.end() || found->second == 0) return 0.0;
  if (greatestTaskFrequency_ <= 1) return 0.5;
  const double share = static_cast<double>(found->second) / static_cast<double>(greatestTaskFrequency_);
  return std::clamp(share, 0.0, 1.0);
}

double EpochsBloc::getTaskRecency(const std::string& title) const {
  const auto found = taskRecency_.find(title);
  if (found == taskRecency_.end()) return 0.0;
  const auto days = std::chrono::duration_cast<std::chrono::days>(clock_->now() - found->second).count();
  if (days <= 0) return 1.0;
  if (days == 1) return 0.9;
  if (days <= 7) return 0.7;
  if (days <= 30) return 0.5;
  if (days <= 90) return 0.3;
  return 0.1;
}

// --- Title suggestions

Task<std::vector<std::string>> EpochsBloc::taskTitlesAutocomplete(std::string query) {
  std::vector<std::string> titles;
  std::function<Task<void>()> read = [this, &titles, &query]() -> Task<void> {
    titles = searchTitles(query);
    co_return;
  };
  co_await runGatedRead(std::move(read));
  co_return titles;
}

std::vector<std::string> EpochsBloc::searchTitles(const std::string& query) {
  if (const auto cached = autocompleteResults_.find(query); cached != autocompleteResults_.end()) {
    return cached->second;
  }
  if (autocompleteIndexDirty_ || !searchIndex_) rebuildSearchIndex();
  // The search reads a backslash as quoting the next character, so the
  // escaped query is compared as the literal text typed.
  std::vector<std::string> titles = rankTitles(*searchIndex_, escapeTitleQuery(query));
  if (autocompleteResults_.size() < kMaxCachedTitleQueries) autocompleteResults_.emplace(query, titles);
  return titles;
}

void EpochsBloc::rebuildSearchIndex() {
  std::vector<AutocompleteEntry> entries;
  entries.reserve(autocompleteEpochs_.size());
  for (const EpochEntity& epoch : autocompleteEpochs_) {
    entries.push_back(epochToEntry(epoch.title, epoch.id, getTaskFrequency(epoch.title), getTaskRecency(epoch.title)));
  }
  static const std::vector<std::string> kNoIntegrationData;
  const std::vector<std::string>& integrations =
      integrationDataRepository_ ? integrationDataRepository_->data() : kNoIntegrationData;
  searchIndex_.emplace(buildTitleSearch(std::move(entries), integrations));
  autocompleteIndexDirty_ = false;
}

// --- Billable default

void EpochsBloc::materializeBillableDefault(EpochEntity& epoch) {
  if (epoch.isBillable) return;
  const bool hadKey = epoch.projectKeyCanonical && !epoch.projectKeyCanonical->empty();
  const std::optional<std::string> key = hadKey ? epoch.projectKeyCanonical : epochs::deriveProjectKeyCanonical(epoch.title);
  if (!key) return;
  if (!hadKey) epoch.projectKeyCanonical = key;
  if (!epoch.workspaceId || epoch.workspaceId->empty()) return;
  try {
    std::optional<bool> billable;
    if (billableDefaultLookup_) {
      billable = billableDefaultLookup_(*epoch.workspaceId, *key);
    } else if (projectResolutionService_) {
      billable = projectResolutionService_->getBillableDefault(*epoch.workspaceId, *key);
    }
    if (billable) epoch.isBillable = billable;
  } catch (...) {
    log_->warning("Failed to materialize billable default for epoch: " + describeFailure(std::current_exception()));
  }
}

}  // namespace qv
