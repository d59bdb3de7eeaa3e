// The projection store: the content of the last detailed materialization of a
// review window and one state row saying which window, as of when and under
// which projection identity. Every materialization replaces all of it in one
// transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time/instant.h"
#include "sql/sqlite/connection.h"
#include "tracking_contracts/implied_unlock_record.h"
#include "tracking_contracts/projection_records.h"
#include "tracking_contracts/raw_activity_span.h"
#include "tracking_pipeline/event_reconciliation.h"

namespace qv::tracking {

inline constexpr std::string_view kProjectionIdentityVersion = "quillvane_projection_identity.v2";

struct ProjectionMaterializationState {
  Instant requestedFrom{};
  Instant requestedTo{};
  Instant asOf{};
  Instant projectedThrough{};
  std::optional<std::string> projectionIdentityVersion{};
  std::optional<std::string> projectionIdentityDigest{};
  std::optional<std::string> projectionIdentityPayload{};
  bool operator==(const ProjectionMaterializationState&) const = default;
};

enum class ProjectionIdentityDisposition { unmaterialized, matching, legacyMissing, mismatch };

// What one detailed materialization writes.
struct ProjectionMaterialization {
  std::vector<RawActivitySpan> spans;
  std::vector<DerivedActivitySession> sessions;
  std::vector<FinalTimeEntryDraft> drafts;
  std::vector<EvidenceRecord> evidence;
  std::vector<ImpliedUnlockRecord> impliedUnlocks;
  std::vector<ImpliedUnlockIncident> impliedUnlockIncidents;
  Instant requestedFrom{};
  Instant requestedTo{};
  Instant asOf{};
  Instant projectedThrough{};
  std::string identityDigest;
  std::string identityPayload;
  // The spans, sessions, drafts and evidence are left empty: they equal the
  // rows of the store's own last materialize (writtenRowsEqual), which it
  // keeps. A reload of an unchanged day copies none of them.
  bool rowsAsLastWritten = false;
};

// What the materialization found before it replaced the content.
struct ProjectionMaterializationOutcome {
  std::optional<ProjectionMaterializationState> previousState;
  ProjectionIdentityDisposition previousDisposition = ProjectionIdentityDisposition::unmaterialized;
  std::vector<ImpliedUnlockRecord> previousImpliedUnlocks;
};

struct ProjectionReview {
  ProjectionIdentityDisposition disposition = ProjectionIdentityDisposition::unmaterialized;
  std::optional<ProjectionMaterializationState> previousState;  // read before a discard
  std::optional<ProjectionMaterializationState> state;  // read after a discard
  std::vector<DerivedActivitySession> sessions;
  std::vector<FinalTimeEntryDraft> drafts;
  std::vector<RawActivitySpan> spans;
};

// What a read of session boundaries needs of the stored rows, without
// decoding the rest of them.
struct StoredSpanStart {
  std::string spanId;
  Instant startAt;
};
struct StoredSessionSpans {
  std::string sessionId;
  Instant startAt;
  Instant endAt;
  std::vector<std::string> sourceSpanIds;
};

class ProjectionStore {
 public:
  static ProjectionStore file(const std::filesystem::path& projectionFile);

  // BEGIN IMMEDIATE ... COMMIT; a failure rolls everything back and passes on.
  void runInTransaction(const std::function<void()>& action);
  void clear();

  void upsertSpan(const RawActivitySpan& span);
  void upsertSession(const DerivedActivitySession& session);
  void upsertDraft(const FinalTimeEntryDraft& draft);
  void upsertEvidence(const EvidenceRecord& evidence);
  void upsertImpliedUnlock(const ImpliedUnlockRecord& record);
  void upsertImpliedUnlockIncident(const ImpliedUnlockIncident& incident);
  void replaceMaterializationState(const ProjectionMaterializationState& state);
  std::optional<ProjectionMaterializationState> readMaterializationState();
  ProjectionIdentityDisposition projectionIdentityDisposition(const std::string& digest);

  std::int64_t spanCount();
  std::int64_t sessionCount();
  std::int64_t draftCount();
  std::int64_t evidenceCount();
  std::int64_t impliedUnlockCount();
  std::int64_t impliedUnlockIncidentCount();

  std::vector<RawActivitySpan> replaySpans();
  // Every stored span's id and start, and every stored session's interval
  // and span list, in replay order.
  std::vector<StoredSpanStart> replaySpanStarts();
  std::vector<StoredSessionSpans> replaySessionSpans();
  // The spans that start at `sourceEventId`, in replay order.
  std::vector<RawActivitySpan> spansStartingAtEvent(const std::string& sourceEventId);
  std::vector<DerivedActivitySession> replaySessions();
  std::vector<FinalTimeEntryDraft> replayDrafts();
  std::vector<ImpliedUnlockRecord> replayImpliedUnlocks();
  // Rows that overlap [from, to], touching included; either bound may be
  // absent.
  std::vector<RawActivitySpan> replaySpanWindow(std::optional<Instant> from, std::optional<Instant> to);
  std::vector<DerivedActivitySession> replaySessionWindow(std::optional<Instant> from, std::optional<Instant> to);
  std::vector<FinalTimeEntryDraft> replayDraftWindow(std::optional<Instant> from, std::optional<Instant> to);

  // The whole replacement in one transaction: the store then holds either
  // the previous materialization or this one.
  // A store that wrote the previous materialization itself, with no other
  // connection committing since, writes only the rows that changed: the
  // content is the same as a full rewrite's, at a fraction of the writes.
  ProjectionMaterializationOutcome materialize(ProjectionMaterialization materialization);
  // What this store's last materialize wrote, while the file still holds
  // exactly that (nothing written since through this store or another
  // connection); null otherwise. A key given twice there counts with its
  // last row, as in the file.
  const ProjectionMaterialization* writtenIfCurrent();
  // Whether these rows equal those of this store's last materialize, which
  // then may be named by rowsAsLastWritten instead of passed again.
  bool writtenRowsEqual(const std::vector<RawActivitySpan>& spans, const std::vector<DerivedActivitySession>& sessions,
                        const std::vector<FinalTimeEntryDraft>& drafts,
                        const std::vector<EvidenceRecord>& evidence) const;
  // Discards a projection of another (or no stored) identity, then reads the
  // review back, in one transaction.
  ProjectionReview queryReview(const std::string& identityDigest);

  void close();
  sqlite::Connection& connection() { return db_; }

 private:
  explicit ProjectionStore(sqlite::Connection db) : db_(std::move(db)) {}
  std::int64_t countOf(const char* table);
  template <class T, class Read>
  std::vector<T> replayWindow(const char* table, const char* idColumn, std::optional<Instant> from,
                              std::optional<Instant> to, Read read);
  std::string windowCondition(std::optional<Instant> from, std::optional<Instant> to, sqlite::Args& args) const;
  // PRAGMA data_version: changes when another connection commits.
  std::int64_t dataVersion();
  // `previous`: what the file holds now, or null for a full rewrite.
  void writeRows(const ProjectionMaterialization& m, const ProjectionMaterialization* previous);

  sqlite::Connection db_;
  // What this connection last committed through materialize, and the data
  // version it saw then; forgotten on any other write through it.
  std::shared_ptr<ProjectionMaterialization> written_;
  std::int64_t written_version_ = 0;
};

void createProjectionSchema(sqlite::Connection& db);

}  // namespace qv::tracking
