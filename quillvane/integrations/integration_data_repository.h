// IntegrationDataRepository: the title-completion texts that the issue
// trackers contribute (issue keys, suggestions, project keys), without
// duplicates, and the announcement that they changed. The trackers fill it
// when they join the application; until then it stays empty.
#pragma once

#include <string>
#include <vector>

#include "base/async/stream.h"
#include "base/async/task.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {

class IntegrationDataRepository {
 public:
  const std::vector<std::string>& data() const { return data_; }
  // Fires with the new list whenever it changes.
  EventStream<std::vector<std::string>>& autocompleteAnnouncements() { return announcements_; }

  void setData(std::vector<std::string> data) {
    data_ = std::move(data);
    announcements_.add(data_);
  }

 private:
  std::vector<std::string> data_;
  EventStream<std::vector<std::string>> announcements_;
};

// The Jira worklog hand-over of the Epoch store's writes; implemented by
// the issue-tracker integration.
class IntegrationService {
 public:
  virtual ~IntegrationService() = default;
  // Queues the Epochs for worklog sync when the Jira integration is on.
  virtual Task<void> syncEpochsToJira(std::vector<schema::EpochEntity> epochs) {
    (void)epochs;
    co_return;
  }
  // Starts the deletion of the Epoch's Jira worklog without waiting for it.
  virtual void deleteJiraWorklog(schema::EpochEntity epoch) { (void)epoch; }
  // Hands the Epochs' new structure to the Jira worklog queue within the
  // caller's running transaction; refuses when a linked worklog record
  // cannot be opened.
  virtual Task<void> queueEpochStructureForJiraAtomically(std::vector<schema::EpochEntity> epochs) {
    (void)epochs;
    co_return;
  }
};

}  // namespace qv
