// The facade's boundary corrections (a manual split or merge at a captured
// boundary, and its exact undo by receipt) and the review correction
// operation's witness rows.
#include <algorithm>
#include <filesystem>

#include "quillvane_autotracking/autotracking_errors.h"
#include "quillvane_autotracking/closing_store.h"
#include "quillvane_autotracking/quillvane_autotracking.h"
#include "quillvane_autotracking/review_session_spans.h"
#include "tracking_storage/projection_store.h"

namespace qv::autotracking {
namespace {

bool isCorrectableAt(const tracking::DerivedActivitySession& session, Instant boundary,
                     QuillvaneAutotrackingBoundaryCorrection kind) {
  if (kind == QuillvaneAutotrackingBoundaryCorrection::merge) return boundary == session.startAt;
  return session.startAt < boundary && boundary < session.endAt;
}

}  // namespace

std::string toString(QuillvaneAutotrackingBoundaryCorrection kind) {
  return kind == QuillvaneAutotrackingBoundaryCorrection::split ? "QuillvaneAutotrackingBoundaryCorrection.split"
                                                                 : "QuillvaneAutotrackingBoundaryCorrection.merge";
}

std::string QuillvaneAutotracking::correctionDatabasePath() const {
  return std::filesystem::absolute(configuration_.correctionsFile).string();
}

tracking::CorrectionRecord QuillvaneAutotracking::manualBoundaryCorrection(std::string correctionId, Instant createdAt,
                                                                           tracking::TextSet sourceEventStartIds,
                                                                           tracking::CorrectionType type) {
  tracking::CorrectionRecord record;
  record.correctionId = std::move(correctionId);
  record.createdAt = createdAt;
  record.target.sourceEventStartIds = std::move(sourceEventStartIds);
  record.type = type;
  record.status = tracking::CorrectionStatus::active;
  record.provenance = tracking::CorrectionProvenance::manual;
  return record;
}

QuillvaneAutotrackingBoundaryReceipt QuillvaneAutotracking::replaceBoundaryCorrections(
    const std::vector<tracking::CorrectionRecord>& records) {
  std::shared_ptr<tracking::CorrectionStore> store = tracking::CorrectionStore::file(configuration_.correctionsFile);
  Closing closing(*store);
  return QuillvaneAutotrackingBoundaryReceipt(store->replaceBoundaryCorrections(records), correctionDatabasePath());
}

Task<QuillvaneAutotrackingBoundaryReceipt> QuillvaneAutotracking::correctReviewBoundary(
    Instant boundary, std::string correctionId, Instant createdAt, QuillvaneAutotrackingBoundaryCorrection kind,
    std::string sessionId) {
  checkNotDisposed();
  SerialGate::Guard guard = co_await enterReview();
  tracking::ProjectionStore projection = tracking::ProjectionStore::file(configuration_.projectionFile);
  Closing closingProjection(projection);
  std::vector<tracking::DerivedActivitySession> sessions = projection.replaySessions();
  auto session = std::find_if(sessions.begin(), sessions.end(),
                              [&](const tracking::DerivedActivitySession& s) { return s.sessionId == sessionId; });
  if (session == sessions.end()) throw StateError(kReviewSessionNotFoundMessage);
  std::optional<tracking::RawActivitySpan> span = sessionSpanStartingAt(*session, projection.replaySpans(), boundary);
  if (!span || !isCorrectableAt(*session, boundary, kind)) throw ArgumentError(kNotCorrectableBoundaryMessage);

  tracking::CorrectionType type = kind == QuillvaneAutotrackingBoundaryCorrection::split
                                      ? tracking::CorrectionType::split
                                      : tracking::CorrectionType::merge;
  std::vector<tracking::CorrectionRecord> records = {
      manualBoundaryCorrection(std::move(correctionId), createdAt, {span->sourceEventStartId}, type)};
  QuillvaneAutotrackingBoundaryReceipt receipt = replaceBoundaryCorrections(records);
  co_return receipt;
}

Task<void> QuillvaneAutotracking::restoreReviewBoundaries(QuillvaneAutotrackingBoundaryReceipt receipt) {
  checkNotDisposed();
  SerialGate::Guard guard = co_await enterReview();
  restoreBoundaryCorrections(receipt);
}

void QuillvaneAutotracking::restoreBoundaryCorrections(const QuillvaneAutotrackingBoundaryReceipt& receipt) {
  if (correctionDatabasePath() != receipt.correctionDatabasePath()) throw StateError(kActiveProfileChangedMessage);
  std::shared_ptr<tracking::CorrectionStore> store = tracking::CorrectionStore::file(configuration_.correctionsFile);
  Closing closing(*store);
  store->restoreBoundaryCorrections(receipt.correctionReceipt());
}

Task<std::optional<std::string>> QuillvaneAutotracking::readReviewCorrectionWitness(std::string token) {
  checkNotDisposed();
  std::error_code missing;
  if (!std::filesystem::exists(configuration_.correctionsFile, missing) && !missing) co_return std::nullopt;
  std::shared_ptr<tracking::CorrectionStore> store = tracking::CorrectionStore::file(configuration_.correctionsFile);
  Closing closing(*store);
  co_return tracking::readReviewOperationWitness(*store, token);
}

Task<void> QuillvaneAutotracking::writeReviewCorrectionWitness(std::string token, std::string digest) {
  checkNotDisposed();
  std::shared_ptr<tracking::CorrectionStore> store = tracking::CorrectionStore::file(configuration_.correctionsFile);
  Closing closing(*store);
  tracking::writeReviewOperationWitness(*store, token, digest);
  co_return;
}

Task<void> QuillvaneAutotracking::clearReviewCorrectionWitness(std::string token) {
  std::shared_ptr<tracking::CorrectionStore> store = tracking::CorrectionStore::file(configuration_.correctionsFile);
  Closing closing(*store);
  tracking::clearReviewOperationWitness(*store, token);
  co_return;
}

std::function<bool()> QuillvaneAutotracking::currentWhileAttached(std::function<bool()> isCurrent) const {
  std::weak_ptr<const QuillvaneAutotracking> facade = weak_from_this();
  return [facade, isCurrent = std::move(isCurrent)] {
    std::shared_ptr<const QuillvaneAutotracking> alive = facade.lock();
    return alive && !alive->disposed_ && isCurrent();
  };
}

void QuillvaneAutotracking::closeStoreQuietly(tracking::CorrectionStore& store) {
  try {
    store.close();
  } catch (...) {
    // Closing never decides an outcome.
  }
}

}  // namespace qv::autotracking
