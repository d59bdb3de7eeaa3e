// A stand-in for the Epoch store's title index in tests: Epoch titles with
// their scores and issue-tracker strings, ranked the way the store ranks
// them (escaped query, rebuilt index). Counts the queries it answered.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillvane/services/title_autocomplete/title_query_source.h"
#include "quillvane/services/title_autocomplete/title_ranking.h"

namespace qv::testing {

struct IndexedEpoch {
  IndexedEpoch(std::string title, std::optional<std::string> id = "epoch", double frequency = 0.5,
               double recency = 1.0)
      : title(std::move(title)), id(std::move(id)), frequency(frequency), recency(recency) {}

  std::string title;
  std::optional<std::string> id;
  double frequency;
  double recency;
};

class InMemoryTitleSource : public TitleQuerySource {
 public:
  InMemoryTitleSource(std::vector<IndexedEpoch> epochs = {}, std::vector<std::string> integrations = {})
      : epochs_(std::move(epochs)), integrations_(std::move(integrations)) {}

  void setEpochs(std::vector<IndexedEpoch> epochs) { epochs_ = std::move(epochs); }
  void setIntegrations(std::vector<std::string> integrations) { integrations_ = std::move(integrations); }

  std::vector<std::string> rank(const std::string& query) const {
    std::vector<AutocompleteEntry> entries;
    for (const auto& epoch : epochs_) entries.push_back(epochToEntry(epoch.title, epoch.id, epoch.frequency, epoch.recency));
    return rankTitles(buildTitleSearch(std::move(entries), integrations_), escapeTitleQuery(query));
  }

  Task<std::vector<std::string>> taskTitlesAutocomplete(std::string query) override {
    queries.push_back(query);
    co_return rank(query);
  }

  std::vector<std::string> queries;

 private:
  std::vector<IndexedEpoch> epochs_;
  std::vector<std::string> integrations_;
};

}  // namespace qv::testing
