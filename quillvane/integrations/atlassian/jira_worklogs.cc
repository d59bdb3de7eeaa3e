// The Jira worklog queue of JiraBloc: one record per completed Epoch in the
// entry database, sealed at rest, kept in step with the Epoch's saves and
// structural changes, and published to the issue its title names. Remote
// publication and deletion run one at a time inside the database's
// publication gate and never inside a native autotracking transaction.
#include <algorithm>
#include <cctype>
#include <regex>
#include <stdexcept>

#include "base/async/context.h"
#include "base/async/scheduler.h"
#include "base/time/iso8601.h"
#include "quillvane/di/service_container.h"
#include "quillvane/integrations/atlassian/external_browser.h"
#include "quillvane/integrations/atlassian/jira_bloc.h"
#include "quillvane/integrations/integration_text.h"
#include "quillvane/services/autotracking/review/native_publication_gate.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/dao/dao_support.h"
#include "quillvane_schema/dao/epoch_worklog_sync_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/database.h"

namespace qv::jira {

namespace {

using schema::EpochEntity;
using schema::EpochWorklogSyncEntity;
using Wrapper = JiraIntegrationAPIWrapper;

constexpr char kLockedReconciliation[] = "Worklog reconciliation is unavailable while its encryption key is locked.";
constexpr char kNativePublication[] = "Remote publication cannot run inside a native operation.";

// An Epoch that exists but whose data key is not on this device.
class CannotOpenEpoch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool hasRemote(const EpochWorklogSyncEntity& record) { return record.worklogId && !record.worklogId->empty(); }

// Still sealed after opening: its key is not on this device.
bool isLocked(const EpochWorklogSyncEntity& record) {
  return record.isEncrypted && record.title.empty() && record.encryptedPayload.has_value();
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string projectKeyOf(const std::string& jiraKey) { return upper(jiraKey.substr(0, jiraKey.find('-'))); }

// TimeUtils' duration: whole seconds, then minutes rounded up.
std::int64_t queuedSeconds(const EpochEntity& epoch) {
  const std::int64_t seconds = (*epoch.end - epoch.start).count() / 1'000'000;
  if (seconds <= 0) return seconds / 60 * 60;
  return (seconds + 59) / 60 * 60;
}

// Exact whole seconds, fractions dropped.
std::int64_t spentSeconds(const EpochEntity& epoch) { return (*epoch.end - epoch.start).count() / 1'000'000; }

EpochWorklogSyncEntity newRecordOf(const EpochEntity& epoch) {
  EpochWorklogSyncEntity record;
  record.epochId = *epoch.id;
  record.title = epoch.title;
  record.comment = epoch.body;
  record.timeSpent = queuedSeconds(epoch);
  record.syncType = schema::SyncType::jira;
  return record;
}

template <class T>
std::shared_ptr<T> registered() {
  ServiceContainer& container = ServiceContainer::instance();
  return container.isRegistered<T>() ? container.resolve<T>() : nullptr;
}

// Publication and deletion run in the background: a sign-in they need waits
// for the user's next interactive Jira action, never for a browser here.
template <class T>
Task<T> withoutBrowser(Task<T> task) {
  return withContext(kInteractiveJiraSignIn, false, std::move(task));
}

}  // namespace

nlohmann::ordered_json jiraCommentDocument(const std::string& note) {
  nlohmann::ordered_json text = {{"type", "text"}, {"text", note}};
  nlohmann::ordered_json paragraph = {{"type", "paragraph"}, {"content", nlohmann::ordered_json::array({text})}};
  return {{"version", 1}, {"type", "doc"}, {"content", nlohmann::ordered_json::array({paragraph})}};
}

nlohmann::ordered_json jiraWorklogDocument(const std::string& note, const std::optional<std::string>& worklogId,
                                           Instant started, std::int64_t timeSpentSeconds) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  if (!note.empty()) document["comment"] = jiraCommentDocument(note);
  if (worklogId) document["id"] = *worklogId;
  document["properties"] = nlohmann::ordered_json::array();
  std::string start = formatIso8601Utc(started);
  if (!start.empty() && start.back() == 'Z') start.replace(start.size() - 1, 1, "+0000");
  document["started"] = start;
  document["timeSpentSeconds"] = timeSpentSeconds;
  return document;
}

// Keys --------------------------------------------------------------------------

std::optional<std::string> JiraBloc::jiraKeyOf(std::string_view title) const {
  const std::string candidate = integrations::keyOfTitle(title);
  if (candidate.empty()) return std::nullopt;
  if (repository_ && repository_->exactJiraIdentifier(title)) return candidate;
  static const std::regex pattern("^([A-Z][A-Z0-9_]*)-[0-9]+$");
  std::smatch match;
  if (!std::regex_match(candidate, match, pattern)) return std::nullopt;
  std::shared_ptr<JiraIntegrationConfig> config = Wrapper::jiraConfig();
  if (!config) return std::nullopt;
  const std::string project = match[1].str();
  for (const auto& [siteId, projects] : config->projects) {
    for (const QuillvaneJiraProject& known : projects) {
      if (upper(known.key) == project) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> JiraBloc::siteOfJiraKey(const std::string& key) const {
  std::shared_ptr<JiraIntegrationConfig> config = Wrapper::jiraConfig();
  if (!config) return std::nullopt;
  const std::string project = projectKeyOf(key);
  for (const auto& [siteId, projects] : config->projects) {
    for (const QuillvaneJiraProject& known : projects) {
      if (known.key == project) return siteId;
    }
  }
  return std::nullopt;
}

std::shared_ptr<epochs::EpochWorklogPrivacyService> JiraBloc::worklogPrivacyService() {
  if (worklog_privacy_) return worklog_privacy_;
  if (auto service = registered<epochs::EpochWorklogPrivacyService>()) {
    worklog_privacy_ = service;
  } else if (auto keyManager = registered<keys::EpochKeyManager>()) {
    worklog_privacy_ = std::make_shared<epochs::EpochWorklogPrivacyService>(keyManager);
  } else {
    auto own = std::make_shared<keys::EpochKeyManager>(secureStorage(), log_);
    worklog_privacy_ = std::make_shared<epochs::EpochWorklogPrivacyService>(own);
  }
  return worklog_privacy_;
}

// Records -----------------------------------------------------------------------

Task<void> JiraBloc::storeRecord(EpochWorklogSyncEntity record, bool encrypt) {
  if (encrypt) record = co_await worklogPrivacyService()->encrypt(std::move(record));
  scope_->check();
  co_await database_->epochWorklogSyncDao().updateEpochWorklogSync(std::move(record));
}

Task<std::optional<EpochEntity>> JiraBloc::readableEpoch(std::string epochId) {
  std::optional<EpochEntity> epoch;
  try {
    epoch = schema::EpochsDao::toEntity(co_await database_->epochsDao().getEpoch(epochId));
  } catch (const schema::NoElementError&) {
    co_return std::nullopt;
  }
  scope_->check();
  if (!epoch->isEncrypted || !epoch->encryptedPayload) co_return epoch;
  std::shared_ptr<epochs::EpochPrivacyService> privacy = registered<epochs::EpochPrivacyService>();
  if (!privacy) throw CannotOpenEpoch("Decryption key not available for encrypted epoch " + epochId + ".");
  std::exception_ptr failure;
  try {
    epoch = co_await privacy->decryptOrThrow(*epoch);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw CannotOpenEpoch(describeError(failure));
  co_return epoch;
}

// A: queue ------------------------------------------------------------------------

Task<void> JiraBloc::queueEpochsForSync(std::vector<EpochEntity> epochs) {
  std::function<Task<void>()> body = [this, epochs] { return queueEpochs(epochs, false, false); };
  return inScope(std::move(body));
}

Task<void> JiraBloc::queueEpochs(std::vector<EpochEntity> epochs, bool failClosed, bool preserveUnresolvedMapping) {
  schema::EpochWorklogSyncDao& dao = database_->epochWorklogSyncDao();
  std::shared_ptr<epochs::EpochWorklogPrivacyService> privacy = worklogPrivacyService();
  for (const EpochEntity& epoch : epochs) {
    if (!epoch.end || !epoch.id || epoch.id->empty()) continue;
    std::optional<EpochWorklogSyncEntity> record = co_await dao.getWorklogByEpochId(*epoch.id);
    scope_->check();
    if (record) {
      record = co_await privacy->decrypt(*record);
      scope_->check();
    }
    if (record && isLocked(*record)) {
      log_->trace("[JIRA] Skipping queue for worklog " + record->id.value_or("") + ": locked ciphertext");
      if (failClosed) throw crypto::StateError(kLockedReconciliation);
      continue;
    }
    const std::optional<std::string> key = jiraKeyOf(epoch.title);
    if (!key) {
      if (record) {
        // A published record stays pending, so publication removes the
        // remote worklog before the record: the time never stays booked in
        // Jira for an Epoch that no longer names its issue.
        if (preserveUnresolvedMapping || hasRemote(*record)) {
          record->syncTimestamp.reset();
          co_await storeRecord(*record, record->isEncrypted);
        } else {
          co_await dao.removeEpochWorklogSync(*record);
        }
      } else if (preserveUnresolvedMapping) {
        EpochWorklogSyncEntity created = newRecordOf(epoch);
        std::exception_ptr failure;
        try {
          created = co_await privacy->encrypt(created);
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) {
          log_->trace("[JIRA] Skipping worklog insert for epoch " + *epoch.id + ": encryption unavailable (" +
                      describeError(failure) + ")");
          if (failClosed) std::rethrow_exception(failure);
          continue;
        }
        co_await dao.addEpochWorklogSync(created);
      }
      scope_->check();
      continue;
    }
    if (record && hasRemote(*record)) {
      const std::optional<std::string> oldKey = jiraKeyOf(record->title);
      if (oldKey && *oldKey != *key) {
        const bool done = co_await removeRemoteWorklog(record->title, *epoch.id, std::nullopt);
        scope_->check();
        if (done) {
          if (auto left = co_await dao.getWorklogByEpochId(*epoch.id)) co_await dao.removeEpochWorklogSync(*left);
          record.reset();
        } else {
          record->syncTimestamp.reset();
          co_await storeRecord(*record, record->isEncrypted);
          continue;
        }
      }
    }
    if (!record) {
      EpochWorklogSyncEntity created = newRecordOf(epoch);
      std::exception_ptr failure;
      try {
        created = co_await privacy->encrypt(created);
      } catch (...) {
        failure = std::current_exception();
      }
      scope_->check();
      if (failure) {
        log_->trace("[JIRA] Skipping worklog insert for epoch " + *epoch.id + ": encryption unavailable (" +
                    describeError(failure) + ")");
        if (failClosed) std::rethrow_exception(failure);
        continue;
      }
      co_await dao.addEpochWorklogSync(created);
      scope_->check();
      continue;
    }
    record->title = epoch.title;
    record->comment = epoch.body;
    record->timeSpent = queuedSeconds(epoch);
    record->syncTimestamp.reset();
    EpochWorklogSyncEntity sealed;
    std::exception_ptr failure;
    try {
      sealed = co_await privacy->encrypt(*record);
    } catch (...) {
      failure = std::current_exception();
    }
    scope_->check();
    if (failure) {
      log_->trace("[JIRA] Skipping worklog update for " + record->id.value_or("") + ": encryption unavailable (" +
                  describeError(failure) + ")");
      if (failClosed) std::rethrow_exception(failure);
      continue;
    }
    co_await dao.updateEpochWorklogSync(sealed);
    scope_->check();
  }
}

// B: structural change ------------------------------------------------------------

Task<void> JiraBloc::queueEpochStructureForSync(std::vector<EpochEntity> epochs) {
  std::function<Task<void>()> body = [this, epochs] { return queueStructure(epochs); };
  return inScope(std::move(body));
}

Task<void> JiraBloc::queueStructure(std::vector<EpochEntity> epochs) {
  schema::EpochWorklogSyncDao& dao = database_->epochWorklogSyncDao();
  std::shared_ptr<epochs::EpochWorklogPrivacyService> privacy = worklogPrivacyService();
  std::vector<std::optional<EpochWorklogSyncEntity>> records;
  std::vector<std::string> titles;
  for (const EpochEntity& epoch : epochs) {
    std::optional<EpochWorklogSyncEntity> record;
    if (epoch.id && !epoch.id->empty()) record = co_await dao.getWorklogByEpochId(*epoch.id);
    scope_->check();
    if (record) {
      record = co_await privacy->decrypt(*record);
      scope_->check();
      if (isLocked(*record)) throw crypto::StateError(kLockedReconciliation);
      if (!record->title.empty()) titles.push_back(record->title);
    }
    records.push_back(std::move(record));
  }
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    const EpochEntity& epoch = epochs[i];
    std::optional<EpochWorklogSyncEntity>& record = records[i];
    const std::optional<std::string> key = jiraKeyOf(epoch.title);
    if (!record || !hasRemote(*record) || (key && key == jiraKeyOf(record->title))) {
      const bool preserve =
          record.has_value() || std::find(titles.begin(), titles.end(), epoch.title) != titles.end();
      std::vector<EpochEntity> one{epoch};
      co_await queueEpochs(std::move(one), true, preserve);
      continue;
    }
    record->syncTimestamp.reset();
    co_await storeRecord(*record, record->isEncrypted);
  }
}

// C: publication -----------------------------------------------------------------

Task<void> JiraBloc::syncQueuedWorklogs() {
  std::function<Task<void>()> body = [this] { return withoutBrowser(publishAll()); };
  return inScope(std::move(body));
}

Task<void> JiraBloc::publishAll() {
  if (autotracking::ownsAutotrackingNativeTransaction(*database_)) throw crypto::StateError(kNativePublication);
  std::function<Task<void>()> gated = [this] { return publishPending(); };
  co_await autotracking::runAutotrackingNativePublicationGate(*database_, std::move(gated));
}

Task<void> JiraBloc::publishPending() {
  const std::vector<EpochWorklogSyncEntity> pending = co_await database_->epochWorklogSyncDao().getUnsyncedWorklogs();
  scope_->check();
  // One keyring read per account and run instead of one per record; a
  // record's failure may have cleared a token entry, so it forgets them all.
  std::set<std::string> signedIn;
  for (const EpochWorklogSyncEntity& record : pending) {
    if (record.syncType != schema::SyncType::jira) continue;
    std::exception_ptr failure;
    bool missing = false;
    try {
      co_await publishRecord(record, signedIn);
    } catch (const JiraStateError&) {
      throw;
    } catch (const IntegrationStateException& error) {
      log_->trace(std::string("Integration status exception: ") + error.what());
      missing = true;
    } catch (...) {
      failure = std::current_exception();
    }
    scope_->check();
    if (missing || failure) signedIn.clear();
    if (missing) {
      co_await requeueMissing(record);
    } else if (failure) {
      // Through the session's logger alone, which redacts what it writes.
      log_->error("Failed to sync worklog " + record.id.value_or("") + " to Jira: " + describeError(failure));
    }
  }
}

Task<void> JiraBloc::publishRecord(EpochWorklogSyncEntity stored, std::set<std::string>& signedIn) {
  schema::EpochWorklogSyncDao& dao = database_->epochWorklogSyncDao();
  const std::string recordId = stored.id.value_or("");
  const std::string epochId = stored.epochId;
  const bool pendingAtStart = co_await autotracking::hasPendingAutotrackingEpochOperation(*database_, epochId);
  if (pendingAtStart) co_return;
  scope_->check();
  EpochWorklogSyncEntity record = co_await worklogPrivacyService()->decrypt(stored);
  scope_->check();
  if (isLocked(record)) {
    log_->trace("[INTEGRATION] Missing key for worklog " + recordId + "; deferring");
    co_return;
  }
  const std::optional<std::string> oldKey = jiraKeyOf(record.title);
  std::optional<EpochEntity> epoch;
  try {
    epoch = co_await readableEpoch(epochId);
  } catch (const CannotOpenEpoch&) {
    co_return;
  }
  scope_->check();
  if (!epoch) {
    if (!oldKey) {
      if (!hasRemote(record)) {
        co_await dao.removeEpochWorklogSync(record);
      } else {
        log_->trace("[INTEGRATION] Jira mapping unavailable for deleted epoch " + epochId +
                    "; deferring remote deletion");
      }
      co_return;
    }
    const bool pendingForDeleted = co_await autotracking::hasPendingAutotrackingEpochOperation(*database_, epochId);
    if (pendingForDeleted) co_return;
    scope_->check();
    const bool deletedRemote = co_await removeRemoteWorklog(record.title, epochId, std::nullopt);
    if (deletedRemote) {
      scope_->check();
      if (auto left = co_await dao.getWorklogByEpochId(epochId)) co_await dao.removeEpochWorklogSync(*left);
    }
    co_return;
  }
  const std::optional<std::string> newKey = jiraKeyOf(epoch->title);
  if (hasRemote(record) && newKey != oldKey) {
    const bool pendingForMove = co_await autotracking::hasPendingAutotrackingEpochOperation(*database_, epochId);
    if (pendingForMove) co_return;
    scope_->check();
    const bool movedRemote = co_await removeRemoteWorklog(record.title, epochId, std::nullopt);
    if (!movedRemote) co_return;
    scope_->check();
    if (!newKey) {
      co_await dao.removeEpochWorklogSync(record);
      co_return;
    }
    record.worklogId.reset();
    record.syncTimestamp.reset();
    record.title = epoch->title;
    record.comment = epoch->body;
    record.timeSpent = epoch->end ? spentSeconds(*epoch) : record.timeSpent;
    co_await storeRecord(record, true);
    co_return;
  }
  if (!newKey) {
    if (!oldKey) {
      log_->trace("[INTEGRATION] Jira mapping unavailable for worklog " + recordId + "; deferring reconciliation");
    } else {
      co_await dao.removeEpochWorklogSync(record);
    }
    co_return;
  }
  // A running Epoch has no time to book yet.
  if (!epoch->end) co_return;
  const std::optional<std::string> siteId = siteOfJiraKey(*newKey);
  if (!siteId) {
    log_->trace("[INTEGRATION] No site found for project key: " + lower(projectKeyOf(*newKey)));
    co_return;
  }
  record.title = epoch->title;
  record.comment = epoch->body;
  record.timeSpent = spentSeconds(*epoch);
  const nlohmann::ordered_json worklog =
      jiraWorklogDocument(epoch->body, record.worklogId, epoch->start, record.timeSpent);
  const std::string email = Wrapper::getUserEmailForSite(*siteId);
  if (email.empty()) {
    log_->trace("[INTEGRATION] No user email mapped for site " + *siteId + "; deferring worklog " + recordId);
    co_return;
  }
  if (!Wrapper::getAuthenticatedClient(email)) {
    log_->trace("[INTEGRATION] No authenticated client for " + email + "; deferring worklog " + recordId);
    co_return;
  }
  // Without a token the request would only fail (or wait on a browser):
  // the record waits until the account signs in again.
  if (!signedIn.contains(email)) {
    const bool hasTokens = co_await Wrapper::hasTokensForUser(email);
    scope_->check();
    if (!hasTokens) {
      log_->trace("[INTEGRATION] Jira sign-in required. Deferring worklog " + recordId + " of " + email);
      co_return;
    }
    signedIn.insert(email);
  }
  const bool pendingBeforeSend = co_await autotracking::hasPendingAutotrackingEpochOperation(*database_, epochId);
  if (pendingBeforeSend) co_return;
  scope_->check();
  const nlohmann::ordered_json answer = co_await Wrapper::syncWorklog(worklog, *siteId, *newKey, email);
  scope_->check();
  const auto id = answer.find("id");
  if (id == answer.end() || !id->is_string() || id->get<std::string>().empty()) {
    throw std::runtime_error("Jira answered the worklog without an id.");
  }
  record.worklogId = id->get<std::string>();
  // An instant in UTC, as every instant of the entry database.
  record.syncTimestamp = Scheduler::current().now();
  EpochWorklogSyncEntity sealed;
  std::exception_ptr failure;
  try {
    sealed = co_await worklogPrivacyService()->encrypt(record);
  } catch (...) {
    failure = std::current_exception();
  }
  scope_->check();
  if (failure) {
    log_->trace("[INTEGRATION] Unable to re-encrypt worklog " + recordId + " after sync: " + describeError(failure));
    sealed = record;
    if (stored.isEncrypted) {
      sealed.title.clear();
      sealed.comment.clear();
      sealed.encryptedPayload = stored.encryptedPayload;
      sealed.dekId = stored.dekId;
      sealed.payloadHash = stored.payloadHash;
    } else {
      sealed.title = stored.title;
      sealed.comment = stored.comment;
      sealed.timeSpent = stored.timeSpent;
    }
  }
  co_await dao.updateEpochWorklogSync(sealed);
}

Task<void> JiraBloc::requeueMissing(EpochWorklogSyncEntity stored) {
  schema::EpochWorklogSyncDao& dao = database_->epochWorklogSyncDao();
  std::exception_ptr failure;
  bool gone = false;
  try {
    std::optional<EpochEntity> epoch = co_await readableEpoch(stored.epochId);
    if (!epoch) {
      gone = true;
    } else {
      EpochWorklogSyncEntity record = co_await worklogPrivacyService()->decrypt(stored);
      record.worklogId.reset();
      record.syncTimestamp.reset();
      record.title = epoch->title;
      record.comment = epoch->body;
      if (epoch->end) record.timeSpent = spentSeconds(*epoch);
      co_await storeRecord(record, true);
    }
  } catch (const JiraStateError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  scope_->check();
  if (gone) {
    co_await dao.removeEpochWorklogSync(stored);
  } else if (failure) {
    log_->error("Unable to requeue missing Jira worklog " + stored.id.value_or("") + ": " + describeError(failure));
  }
}

// D: remote deletion --------------------------------------------------------------

Task<void> JiraBloc::deleteJiraWorklog(std::string title, std::string epochId,
                                       std::optional<EpochWorklogSyncEntity> removed) {
  std::function<Task<void>()> body = [this, title, epochId, removed] {
    return withoutBrowser(deleteRemoteThenRecord(title, epochId, removed));
  };
  return inScope(std::move(body));
}

Task<void> JiraBloc::deleteRemoteThenRecord(std::string title, std::string epochId,
                                            std::optional<EpochWorklogSyncEntity> removed) {
  const bool remoteGone = co_await removeRemoteWorklog(title, epochId, removed);
  if (!remoteGone) co_return;
  scope_->check();
  schema::EpochWorklogSyncDao& dao = database_->epochWorklogSyncDao();
  if (auto left = co_await dao.getWorklogByEpochId(epochId)) co_await dao.removeEpochWorklogSync(*left);
}

Task<bool> JiraBloc::removeRemoteWorklog(std::string title, std::string epochId,
                                         std::optional<EpochWorklogSyncEntity> removed) {
  if (autotracking::ownsAutotrackingNativeTransaction(*database_)) co_return false;
  std::function<Task<bool>()> gated = [this, title, epochId, removed] {
    return removeRemoteInGate(title, epochId, removed);
  };
  co_return co_await autotracking::runAutotrackingNativePublicationGate<bool>(*database_, std::move(gated));
}

Task<bool> JiraBloc::removeRemoteInGate(std::string title, std::string epochId,
                                        std::optional<EpochWorklogSyncEntity> removed) {
  std::optional<EpochWorklogSyncEntity> record = co_await database_->epochWorklogSyncDao().getWorklogByEpochId(epochId);
  scope_->check();
  // The Epoch's removal may have deleted the record before this turn came.
  if (!record) record = std::move(removed);
  if (!record || !hasRemote(*record)) co_return true;
  const std::string worklogId = *record->worklogId;
  const std::optional<std::string> key = jiraKeyOf(title);
  if (!key) co_return false;
  const std::optional<std::string> siteId = siteOfJiraKey(*key);
  if (!siteId) co_return false;
  const std::string email = Wrapper::getUserEmailForSite(*siteId);
  if (email.empty()) {
    log_->trace("[INTEGRATION] No user email mapped for site " + *siteId + "; cannot delete remote worklog " +
                worklogId);
    co_return false;
  }
  if (!Wrapper::getAuthenticatedClient(email)) {
    log_->trace("[INTEGRATION] No authenticated client for " + email + "; cannot delete remote worklog " + worklogId);
    co_return false;
  }
  const bool hasTokens = co_await Wrapper::hasTokensForUser(email);
  if (!hasTokens) {
    scope_->check();
    log_->trace("[INTEGRATION] Jira sign-in required. Cannot delete remote worklog " + worklogId + " of " + email);
    co_return false;
  }
  scope_->check();
  const bool pending = co_await autotracking::hasPendingAutotrackingEpochOperation(*database_, epochId);
  if (pending) co_return false;
  scope_->check();
  bool done = true;
  try {
    co_await Wrapper::deleteWorklog(*siteId, *key, worklogId, email);
  } catch (const JiraStateError&) {
    throw;
  } catch (const IntegrationStateException& error) {
    log_->error("Failed to delete Jira worklog for epoch " + epochId + ": " + error.what());
  } catch (const std::exception& error) {
    log_->error("Failed to delete Jira worklog for epoch " + epochId + ": " + error.what());
    done = false;
  }
  scope_->check();
  co_return done;
}

}  // namespace qv::jira
