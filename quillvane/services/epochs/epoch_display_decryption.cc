#include "quillvane/services/epochs/epoch_display_decryption.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/async/background.h"
#include "base/async/combinators.h"
#include "quillvane/services/access/protected_presentation_resolution.h"
#include "quillvane/services/keys/epoch_key_manager.h"

namespace qv::epochs {
namespace {

using crypto::DekResolutionResult;
using crypto::DekResolutionStatus;

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

void hashCombine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

std::string_view logText(DecryptOutcomeState outcome) {
  switch (outcome) {
    case DecryptOutcomeState::decryptOkBindingOk:
      return "DECRYPT_OK_BINDING_OK";
    case DecryptOutcomeState::decryptOkBindingMismatch:
      return "DECRYPT_OK_BINDING_MISMATCH";
    case DecryptOutcomeState::decryptFailKeyUnavailable:
      return "DECRYPT_FAIL_KEY_UNAVAILABLE";
    case DecryptOutcomeState::decryptFailCryptoInvalid:
      return "DECRYPT_FAIL_CRYPTO_INVALID";
    case DecryptOutcomeState::decryptSkippedOfflinePreauth:
      return "DECRYPT_SKIPPED_OFFLINE_PREAUTH";
  }
  return "DECRYPT_FAIL_CRYPTO_INVALID";
}

std::size_t DecryptOutcomeLogKeyHash::operator()(const DecryptOutcomeLogKey& key) const {
  std::size_t seed = std::hash<int>()(static_cast<int>(key.outcome));
  hashCombine(seed, std::hash<std::string>()(key.dekId));
  hashCombine(seed, std::hash<std::string>()(key.visibility));
  hashCombine(seed, key.workspaceId ? std::hash<std::string>()(*key.workspaceId) : 0);
  return seed;
}

void DecryptOutcomeLogSummary::add(const std::string& epochId) {
  ++count;
  if (!firstId) firstId = epochId;
  lastId = epochId;
}

namespace {

// The fingerprint's pieces, in order, without joining them.
std::array<std::string_view, 6> fingerprintPieces(const EpochEntity& epoch) {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? std::string_view(*value) : std::string_view();
  };
  return {text(epoch.id),          text(epoch.encryptedPayload), text(epoch.dekId),
          text(epoch.payloadHash), epoch.visibility,             text(epoch.workspaceId)};
}

// Whether `fingerprint` is encryptedEpochFingerprint(epoch), read in place:
// a cached row is checked on every read, and most of it is ciphertext.
bool hasFingerprint(std::string_view fingerprint, const EpochEntity& epoch) {
  bool first = true;
  for (std::string_view piece : fingerprintPieces(epoch)) {
    if (!first) {
      if (fingerprint.empty() || fingerprint.front() != '|') return false;
      fingerprint.remove_prefix(1);
    }
    first = false;
    if (!fingerprint.starts_with(piece)) return false;
    fingerprint.remove_prefix(piece.size());
  }
  return fingerprint.empty();
}

}  // namespace

std::string encryptedEpochFingerprint(const EpochEntity& epoch) {
  std::string joined;
  const std::array<std::string_view, 6> pieces = fingerprintPieces(epoch);
  std::size_t size = pieces.size() - 1;
  for (std::string_view piece : pieces) size += piece.size();
  joined.reserve(size);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += '|';
    joined += pieces[i];
  }
  return joined;
}

EpochEntity lockedPlaceholder(const EpochEntity& epoch) {
  EpochEntity placeholder;
  placeholder.id = epoch.id;
  placeholder.start = epoch.start;
  placeholder.end = epoch.end;
  placeholder.userId = epoch.userId;
  placeholder.isEncrypted = epoch.isEncrypted;
  placeholder.encryptedPayload = epoch.encryptedPayload;
  placeholder.dekId = epoch.dekId;
  placeholder.payloadHash = epoch.payloadHash;
  placeholder.visibility = epoch.visibility;
  placeholder.workspaceId = epoch.workspaceId;
  placeholder.title = kProtectedEntryTitle;
  return placeholder;
}

EpochDisplayDecryption::EpochDisplayDecryption(std::shared_ptr<keys::EpochKeyManager> keyManager,
                                               std::shared_ptr<EpochPrivacyService> privacyService,
                                               std::shared_ptr<AppLogger> log)
    : keyManager_(std::move(keyManager)), privacyService_(std::move(privacyService)), log_(std::move(log)) {
  resolver_ = defaultPresentationResolver();
}

PresentationDekResolver EpochDisplayDecryption::defaultPresentationResolver() {
  return [this](EpochEntity epoch) -> Task<DekResolutionResult> {
    access::ExpectedHoldReporter onHold = [this](const std::string& reason) {
      log_->trace("[EPOCH_BLOC] Personal DEK lookup held: " + reason);
    };
    co_return co_await access::resolveDekForProtectedPresentation(std::move(epoch), *keyManager_, std::move(onHold));
  };
}

namespace {

// Below this many rows a batch is read row by row, and below this many
// payloads to open they open on the loop: the hop to the pool and back
// costs more than it saves.
constexpr std::size_t kMinBackgroundBatch = 256;
// The shared pool runs at most four jobs at once.
constexpr std::size_t kBackgroundChunks = 4;

// Whether no id comes twice: then every row's records are its own, and the
// rows may be opened in any order. Rows read in id order show it at once.
bool idsAreDistinct(const std::vector<EpochEntity>& rows) {
  const std::string* previous = nullptr;
  bool ascending = true;
  for (const EpochEntity& row : rows) {
    if (!nonEmpty(row.id)) continue;
    if (previous && !(*previous < *row.id)) {
      ascending = false;
      break;
    }
    previous = &*row.id;
  }
  if (ascending) return true;
  std::unordered_set<std::string_view> ids;
  ids.reserve(rows.size());
  for (const EpochEntity& row : rows) {
    if (nonEmpty(row.id) && !ids.insert(*row.id).second) return false;
  }
  return true;
}

struct SealedRow {
  EpochEntity epoch;
  std::size_t key = 0;  // in the batch's keys
};

struct OpenedRow {
  DecryptOutcomeState outcome = DecryptOutcomeState::decryptOkBindingOk;
  EpochEntity epoch;  // opened, or as it was stored when it did not open
  std::optional<SuccessfulDecryptCacheEntry> cacheEntry;
};

// Pure work on values: runs on the loop or on the pool alike.
std::vector<OpenedRow> openRows(const EpochPayloadOpener& opener, const std::vector<crypto::SecretKey>& keys,
                                std::vector<SealedRow> rows) {
  std::vector<OpenedRow> opened;
  opened.reserve(rows.size());
  for (SealedRow& row : rows) {
    DecryptOutcomeState outcome = DecryptOutcomeState::decryptOkBindingOk;
    try {
      opener.open(row.epoch, keys[row.key]);
    } catch (const schema::EpochPayloadBindingException&) {
      outcome = DecryptOutcomeState::decryptOkBindingMismatch;
    } catch (...) {
      outcome = DecryptOutcomeState::decryptFailCryptoInvalid;
    }
    std::optional<SuccessfulDecryptCacheEntry> entry;
    if (outcome == DecryptOutcomeState::decryptOkBindingOk && nonEmpty(row.epoch.id)) {
      // Opening keeps every fingerprinted field of the row.
      entry = SuccessfulDecryptCacheEntry{encryptedEpochFingerprint(row.epoch), row.epoch};
    }
    opened.push_back(OpenedRow{outcome, std::move(row.epoch), std::move(entry)});
  }
  return opened;
}

}  // namespace

Task<std::vector<EpochEntity>> EpochDisplayDecryption::decryptEpochs(std::vector<EpochEntity> rows) {
  if (rows.size() >= kMinBackgroundBatch && idsAreDistinct(rows)) co_return co_await decryptAsBatch(std::move(rows));
  co_return co_await decryptOneByOne(std::move(rows));
}

const SuccessfulDecryptCacheEntry* EpochDisplayDecryption::cachedFormOf(const EpochEntity& row) const {
  if (!row.isEncrypted || !row.encryptedPayload || !nonEmpty(row.id)) return nullptr;
  const auto cached = successfulDecrypts_.find(*row.id);
  if (cached == successfulDecrypts_.end() || !hasFingerprint(cached->second.fingerprint, row)) return nullptr;
  return &cached->second;
}

Task<std::vector<EpochEntity>> EpochDisplayDecryption::decryptOneByOne(std::vector<EpochEntity> rows) {
  std::vector<EpochEntity> result;
  result.reserve(rows.size());
  std::map<ResolutionKey, DekResolutionResult> resolved;
  for (EpochEntity& row : rows) {
    // A row shown before as it is stored now takes its cached form here,
    // without a coroutine frame of its own (an export asks for every row).
    if (const SuccessfulDecryptCacheEntry* cached = cachedFormOf(row)) {
      result.push_back(cached->decrypted);
      recordDecryptOutcome(row, DecryptOutcomeState::decryptOkBindingOk);
      continue;
    }
    EpochEntity shown = co_await decryptOne(row, resolved);
    result.push_back(std::move(shown));
  }
  finishBatch(result);
  co_return result;
}

Task<std::vector<EpochEntity>> EpochDisplayDecryption::decryptAsBatch(std::vector<EpochEntity> rows) {
  enum class Step { asStored, cached, locked, opened };
  struct Plan {
    Step step = Step::asStored;
    DecryptOutcomeState outcome = DecryptOutcomeState::decryptOkBindingOk;  // of a locked row
    std::size_t at = 0;                                                     // in cachedForms, or as sealed
  };
  std::vector<Plan> plans(rows.size());
  std::vector<EpochEntity> cachedForms;
  // The rows to open, dealt round into even chunks: the row sealed
  // `at`-th lies in chunk at % kBackgroundChunks, at place at / kBackgroundChunks.
  std::vector<std::vector<SealedRow>> parts(kBackgroundChunks);
  std::size_t sealedCount = 0;
  std::vector<crypto::SecretKey> keys;
  // Per resolution key: the index of its data key, none when it failed.
  std::map<ResolutionKey, std::pair<DekResolutionStatus, std::optional<std::size_t>>> resolved;
  auto last = resolved.end();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EpochEntity& row = rows[i];
    Plan& plan = plans[i];
    if (!row.isEncrypted || !row.encryptedPayload) continue;
    if (const SuccessfulDecryptCacheEntry* cached = cachedFormOf(row)) {
      plan = Plan{Step::cached, DecryptOutcomeState::decryptOkBindingOk, cachedForms.size()};
      cachedForms.push_back(cached->decrypted);
      continue;
    }
    // Rows of one key come in runs: the last key is tried before the map.
    const bool sameAsLast = last != resolved.end() && std::get<0>(last->first) == row.visibility &&
                            std::get<1>(last->first) == row.workspaceId && std::get<2>(last->first) == row.dekId;
    ResolutionKey key = sameAsLast ? ResolutionKey() : ResolutionKey{row.visibility, row.workspaceId, row.dekId};
    auto found = sameAsLast ? last : resolved.find(key);
    if (found == resolved.end()) {
      Task<DekResolutionResult> resolving = resolver_(row);
      DekResolutionResult resolution = co_await std::move(resolving);
      std::optional<std::size_t> index;
      if (resolution.status == DekResolutionStatus::ok && resolution.key) {
        index = keys.size();
        keys.push_back(std::move(*resolution.key));
      }
      found = resolved.emplace(std::move(key), std::pair(resolution.status, index)).first;
    }
    last = found;
    const DekResolutionStatus status = found->second.first;
    const std::optional<std::size_t> keyIndex = found->second.second;
    if (!keyIndex) {
      const DecryptOutcomeState outcome = co_await mapResolutionFailureToOutcome(status);
      plan = Plan{Step::locked, outcome, 0};
      continue;
    }
    plan = Plan{Step::opened, DecryptOutcomeState::decryptOkBindingOk, sealedCount};
    parts[sealedCount++ % kBackgroundChunks].push_back(SealedRow{std::move(row), *keyIndex});
  }
  const EpochPayloadOpener opener = privacyService_->opener();

  std::vector<std::vector<OpenedRow>> opened(kBackgroundChunks);
  if (sealedCount < kMinBackgroundBatch) {
    for (std::size_t c = 0; c < kBackgroundChunks; ++c) opened[c] = openRows(opener, keys, std::move(parts[c]));
  } else {
    std::vector<Task<std::vector<OpenedRow>>> opening;
    for (std::vector<SealedRow>& part : parts) {
      auto open = [opener, keys, part = std::move(part)]() mutable { return openRows(opener, keys, std::move(part)); };
      opening.push_back(runInBackground(std::move(open)));
    }
    opened = co_await whenAll(std::move(opening));
  }

  std::vector<EpochEntity> result;
  result.reserve(rows.size());
  std::size_t recorded = 0;  // ids given an outcome: each is distinct
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EpochEntity& row = rows[i];
    const Plan& plan = plans[i];
    switch (plan.step) {
      case Step::asStored:
        if (row.id) {
          decryptOutcomes_.erase(*row.id);
          successfulDecrypts_.erase(*row.id);
        }
        result.push_back(std::move(row));
        break;
      case Step::cached:
        recorded += recordDecryptOutcome(row, DecryptOutcomeState::decryptOkBindingOk);
        result.push_back(std::move(cachedForms[plan.at]));
        break;
      case Step::locked:
        recorded += recordDecryptOutcome(row, plan.outcome);
        result.push_back(lockedPlaceholder(row));
        break;
      case Step::opened: {
        OpenedRow& done = opened[plan.at % kBackgroundChunks][plan.at / kBackgroundChunks];
        recorded += recordDecryptOutcome(done.epoch, done.outcome);
        if (done.outcome != DecryptOutcomeState::decryptOkBindingOk) {
          result.push_back(lockedPlaceholder(done.epoch));
          break;
        }
        if (done.cacheEntry) successfulDecrypts_[*done.epoch.id] = std::move(*done.cacheEntry);
        result.push_back(std::move(done.epoch));
        break;
      }
    }
  }
  // Every cached opening has an outcome beside it, so when the outcomes
  // hold this batch's ids alone, so do the openings.
  if (decryptOutcomes_.size() == recorded) {
    flushDecryptOutcomeSummaryLogs();
  } else {
    finishBatch(result);
  }
  co_return result;
}

void EpochDisplayDecryption::finishBatch(const std::vector<EpochEntity>& shown) {
  // Every shown form keeps its row's id.
  std::unordered_set<std::string_view> batchIds;
  batchIds.reserve(shown.size());
  for (const EpochEntity& epoch : shown) {
    if (nonEmpty(epoch.id)) batchIds.insert(*epoch.id);
  }
  std::erase_if(decryptOutcomes_, [&](const auto& entry) { return !batchIds.contains(entry.first); });
  std::erase_if(successfulDecrypts_, [&](const auto& entry) { return !batchIds.contains(entry.first); });
  flushDecryptOutcomeSummaryLogs();
}

Task<EpochEntity> EpochDisplayDecryption::decryptOne(EpochEntity& row,
                                                     std::map<ResolutionKey, DekResolutionResult>& resolved) {
  if (!row.isEncrypted || !row.encryptedPayload) {
    if (row.id) {
      decryptOutcomes_.erase(*row.id);
      successfulDecrypts_.erase(*row.id);
    }
    co_return std::move(row);
  }
  const bool cacheable = nonEmpty(row.id);
  if (cacheable) {
    const auto cached = successfulDecrypts_.find(*row.id);
    if (cached != successfulDecrypts_.end() && hasFingerprint(cached->second.fingerprint, row)) {
      EpochEntity decrypted = cached->second.decrypted;
      recordDecryptOutcome(row, DecryptOutcomeState::decryptOkBindingOk);
      co_return decrypted;
    }
  }

  const ResolutionKey key{row.visibility, row.workspaceId, row.dekId};
  auto found = resolved.find(key);
  if (found == resolved.end()) {
    DekResolutionResult resolution = co_await resolver_(row);
    found = resolved.emplace(key, std::move(resolution)).first;
  }
  const DekResolutionResult& resolution = found->second;
  if (resolution.status != DekResolutionStatus::ok || !resolution.key) {
    const DecryptOutcomeState outcome = co_await mapResolutionFailureToOutcome(resolution.status);
    recordDecryptOutcome(row, outcome);
    co_return lockedPlaceholder(row);
  }

  std::optional<EpochEntity> decrypted;
  DecryptOutcomeState outcome = DecryptOutcomeState::decryptOkBindingOk;
  try {
    decrypted = co_await privacyService_->decryptWithResolvedKey(row, *resolution.key);
  } catch (const schema::EpochPayloadBindingException&) {
    outcome = DecryptOutcomeState::decryptOkBindingMismatch;
  } catch (...) {
    outcome = DecryptOutcomeState::decryptFailCryptoInvalid;
  }
  recordDecryptOutcome(row, outcome);
  if (!decrypted) co_return lockedPlaceholder(row);
  if (cacheable) successfulDecrypts_[*row.id] = SuccessfulDecryptCacheEntry{encryptedEpochFingerprint(row), *decrypted};
  co_return std::move(*decrypted);
}

Task<DecryptOutcomeState> EpochDisplayDecryption::mapResolutionFailureToOutcome(DekResolutionStatus status) {
  switch (status) {
    case DekResolutionStatus::sourceUnavailable:
      co_return DecryptOutcomeState::decryptSkippedOfflinePreauth;
    case DekResolutionStatus::missingWrap:
    case DekResolutionStatus::remoteUnavailable:
    case DekResolutionStatus::accessKeyLocked:
    case DekResolutionStatus::missingDekId: {
      const std::optional<std::string> userId = co_await keyManager_->getCurrentUserId();
      if (nonEmpty(userId)) co_return DecryptOutcomeState::decryptFailKeyUnavailable;
      const std::optional<keys::ResolvedKey> umk = co_await keyManager_->resolveUmk();
      co_return umk ? DecryptOutcomeState::decryptFailKeyUnavailable
                    : DecryptOutcomeState::decryptSkippedOfflinePreauth;
    }
    default:
      co_return DecryptOutcomeState::decryptFailCryptoInvalid;
  }
}

bool EpochDisplayDecryption::recordDecryptOutcome(const EpochEntity& epoch, DecryptOutcomeState outcome) {
  if (!nonEmpty(epoch.id)) return false;
  const auto [stored, added] = decryptOutcomes_.try_emplace(*epoch.id, outcome);
  const bool changed = added || stored->second != outcome;
  stored->second = outcome;
  if (outcome != DecryptOutcomeState::decryptOkBindingOk) successfulDecrypts_.erase(*epoch.id);
  if (changed) recordDecryptOutcomeSummary(epoch, outcome);
  return true;
}

void EpochDisplayDecryption::recordDecryptOutcomeSummary(const EpochEntity& epoch, DecryptOutcomeState outcome) {
  DecryptOutcomeLogKey key{outcome, nonEmpty(epoch.dekId) ? *epoch.dekId : "(missing)",
                           epoch.visibility.empty() ? "private" : epoch.visibility,
                           nonEmpty(epoch.workspaceId) ? epoch.workspaceId : std::nullopt};
  auto [entry, inserted] = decryptOutcomeLog_.try_emplace(key);
  if (inserted) decryptOutcomeLogOrder_.push_back(std::move(key));
  entry->second.add(*epoch.id);
}

void EpochDisplayDecryption::flushDecryptOutcomeSummaryLogs() {
  if (decryptOutcomeLog_.empty()) return;
  auto summaries = std::move(decryptOutcomeLog_);
  auto order = std::move(decryptOutcomeLogOrder_);
  decryptOutcomeLog_.clear();
  decryptOutcomeLogOrder_.clear();
  for (const DecryptOutcomeLogKey& key : order) {
    const DecryptOutcomeLogSummary& summary = summaries.at(key);
    std::string line = "[EPOCH_BLOC][DECRYPT] outcome=" + std::string(logText(key.outcome)) + " dek_id=" + key.dekId +
                       " visibility=" + key.visibility;
    if (key.workspaceId) line += " workspace_id=" + *key.workspaceId;
    line += " count=" + std::to_string(summary.count);
    if (summary.firstId && summary.lastId) line += " first_id=" + *summary.firstId + " last_id=" + *summary.lastId;
    log_->trace(line);
  }
}

Task<std::optional<crypto::SecretKey>> EpochDisplayDecryption::resolveKeyForEpoch(EpochEntity epoch) {
  const DekResolutionResult result = co_await keyManager_->resolveDekForEpoch(std::move(epoch));
  if (result.status != DekResolutionStatus::ok || !result.key) co_return std::nullopt;
  co_return *result.key;
}

Task<EpochEntity> EpochDisplayDecryption::decryptForReencrypt(EpochEntity epoch) {
  std::optional<EpochEntity> decrypted;
  std::string mismatch;
  try {
    decrypted = co_await privacyService_->decryptOrThrow(epoch);
  } catch (const schema::EpochPayloadBindingException& error) {
    mismatch = error.what();
  }
  if (decrypted) co_return std::move(*decrypted);
  log_->trace("[EPOCH_BLOC] Binding mismatch for epoch " + epoch.id.value_or("unknown") +
              ", retrying decrypt without validation: " + mismatch);
  EpochKeyResolver resolve = [this](EpochEntity row) { return resolveKeyForEpoch(std::move(row)); };
  const EpochPrivacyService retry(BindingCheck::ownEpochId, std::move(resolve));
  co_return co_await retry.decryptOrThrow(std::move(epoch));
}

}  // namespace qv::epochs
