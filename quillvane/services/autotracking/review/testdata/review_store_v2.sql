-- A review database at schema version 2: contribution operations without a sequence,
-- stored in another order than (source_start_micros, operation_id).
CREATE TABLE schema_metadata (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE contribution_review_operations (
  operation_id TEXT PRIMARY KEY NOT NULL,
  source_start_micros INTEGER NOT NULL,
  source_end_micros INTEGER NOT NULL,
  operation_json TEXT NOT NULL
);
CREATE INDEX contribution_review_operations_window ON contribution_review_operations(source_start_micros, source_end_micros);
CREATE TABLE review_decisions (
  suggestion_id TEXT PRIMARY KEY NOT NULL,
  source_session_id TEXT NOT NULL,
  source_start_micros INTEGER NOT NULL,
  source_end_micros INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'dismissed', 'prepared', 'accepted')),
  epoch_id TEXT UNIQUE,
  decision_json TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX review_decisions_window ON review_decisions(source_start_micros, source_end_micros);
CREATE INDEX review_decisions_state ON review_decisions(state);
CREATE TABLE accepted_epoch_evidence (
  epoch_id TEXT NOT NULL,
  constituent_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  evidence_json TEXT NOT NULL,
  PRIMARY KEY (epoch_id, constituent_id),
  FOREIGN KEY (epoch_id) REFERENCES review_decisions(epoch_id) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE INDEX accepted_epoch_evidence_order ON accepted_epoch_evidence(epoch_id, position);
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
CREATE INDEX activity_curations_window ON activity_curations(source_start_micros, source_end_micros);
INSERT INTO schema_metadata VALUES ('schema_version', '2');
INSERT INTO review_decisions VALUES ('sugg-a', 'session-1', 1741082400000000, 1741084200000000, 'pending', NULL,
  '{"sourceSessionId":"session-1","sourceStartAt":"2025-03-04T10:00:00.000Z","sourceEndAt":"2025-03-04T10:30:00.000Z","localProvenance":"{}","title":"Writing"}');
INSERT INTO review_decisions VALUES ('sugg-b', 'session-1', 1741084200000000, 1741086000000000, 'accepted', 'epoch-b',
  '{"sourceSessionId":"session-1","sourceStartAt":"2025-03-04T10:30:00.000Z","sourceEndAt":"2025-03-04T11:00:00.000Z","localProvenance":"{}","title":"Writing","epochId":"epoch-b","accepted":true}');
INSERT INTO accepted_epoch_evidence VALUES ('epoch-b', 'c1', 0,
  '{"id":"c1","startAt":"2025-03-04T10:30:00.000Z","endAt":"2025-03-04T11:00:00.000Z","displayTitle":"Report","displayApp":"Editor","visualGroupId":"g1"}');
INSERT INTO review_relationships VALUES ('sugg-b', 'sugg-a', 'absorbed');
INSERT INTO activity_curations VALUES ('corr-1', 'sugg-a', 1741082400000000, 1741083000000000,
  '{"correctionId":"corr-1","suggestionId":"sugg-a","sessionId":"session-1","constituentId":"c0","operationId":"count_as_break","durationMicros":600000000,"sourceStartAt":"2025-03-04T10:00:00.000Z","sourceEndAt":"2025-03-04T10:10:00.000Z","destinationLabel":null}');
INSERT INTO contribution_review_operations VALUES ('accept-y', 1741086000000000, 1741087800000000,
  '{"version":2,"operationId":"accept-y","kind":"accept","sourceSuggestionIds":["sugg-b"],"resultSuggestionIds":["sugg-b"],"sourceStartAt":"2025-03-04T11:00:00.000Z","sourceEndAt":"2025-03-04T11:30:00.000Z"}');
INSERT INTO contribution_review_operations VALUES ('merge-x', 1741084200000000, 1741086000000000,
  '{"version":2,"operationId":"merge-x","kind":"merge","sourceSuggestionIds":["sugg-b"],"resultSuggestionIds":["sugg-b"],"sourceStartAt":"2025-03-04T10:30:00.000Z","sourceEndAt":"2025-03-04T11:00:00.000Z"}');
INSERT INTO contribution_review_operations VALUES ('accept-x', 1741084200000000, 1741086000000000,
  '{"version":2,"operationId":"accept-x","kind":"accept","sourceSuggestionIds":["sugg-b"],"resultSuggestionIds":["sugg-b"],"sourceStartAt":"2025-03-04T10:30:00.000Z","sourceEndAt":"2025-03-04T11:00:00.000Z"}');
PRAGMA user_version = 2;
