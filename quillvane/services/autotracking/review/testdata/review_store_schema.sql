CREATE TABLE schema_metadata (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE contribution_review_operations (
  operation_sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  operation_id TEXT UNIQUE NOT NULL,
  source_start_micros INTEGER NOT NULL,
  source_end_micros INTEGER NOT NULL,
  operation_json TEXT NOT NULL
);
CREATE TABLE sqlite_sequence(name,seq);
CREATE INDEX contribution_review_operations_window
  ON contribution_review_operations(source_start_micros, source_end_micros);
CREATE TABLE review_decisions (
  suggestion_id TEXT PRIMARY KEY NOT NULL,
  source_session_id TEXT NOT NULL,
  source_start_micros INTEGER NOT NULL,
  source_end_micros INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'dismissed', 'prepared', 'accepted')),
  epoch_id TEXT UNIQUE,
  decision_json TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX review_decisions_window
  ON review_decisions(source_start_micros, source_end_micros);
CREATE INDEX review_decisions_state ON review_decisions(state);
CREATE TABLE accepted_epoch_evidence (
  epoch_id TEXT NOT NULL,
  constituent_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  evidence_json TEXT NOT NULL,
  PRIMARY KEY (epoch_id, constituent_id),
  FOREIGN KEY (epoch_id) REFERENCES review_decisions(epoch_id) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE INDEX accepted_epoch_evidence_order
  ON accepted_epoch_evidence(epoch_id, position);
CREATE TABLE review_relationships (
  source_suggestion_id TEXT NOT NULL,
  related_suggestion_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('absorbed', 'fragment')),
  PRIMARY KEY (source_suggestion_id, related_suggestion_id, kind),
  FOREIGN KEY (source_suggestion_id) REFERENCES review_decisions(suggestion_id) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE TABLE activity_curations (
  correction_id TEXT PRIMARY KEY NOT NULL,
  suggestion_id TEXT NOT NULL,
  source_start_micros INTEGER NOT NULL,
  source_end_micros INTEGER NOT NULL,
  curation_json TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX activity_curations_window
  ON activity_curations(source_start_micros, source_end_micros);
CREATE INDEX review_decisions_session ON review_decisions(source_session_id);
CREATE INDEX review_decisions_lineage_start
  ON review_decisions(json_extract(decision_json, '$.sourceLineageStartAt'));
