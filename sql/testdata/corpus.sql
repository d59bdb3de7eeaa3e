CREATE TABLE IF NOT EXISTS "content_keys" ("id" TEXT NOT NULL, "domain" TEXT NOT NULL, "scope_id" TEXT NULL, "created_at" INTEGER NOT NULL, "workspace_id" TEXT NULL, "user_id" TEXT NULL, PRIMARY KEY ("id"));
CREATE TABLE IF NOT EXISTS "epochs" ("id" TEXT NOT NULL, "start" INTEGER NOT NULL, "end" INTEGER NULL, "title" TEXT NOT NULL, "body" TEXT NULL, "category" TEXT NULL, "project_key" TEXT NULL, "project_key_canonical" TEXT NULL, "user_id" TEXT NOT NULL, "is_encrypted" INTEGER NOT NULL DEFAULT 0, "encrypted_payload" TEXT NULL, "dek_id" TEXT NULL, "payload_hash" TEXT NULL, "visibility" TEXT NOT NULL DEFAULT 'private', "workspace_id" TEXT NULL, "is_billable" INTEGER NULL, PRIMARY KEY ("id"));
CREATE TABLE IF NOT EXISTS "users" ("id" TEXT NOT NULL, "email" TEXT NOT NULL, "type" TEXT NOT NULL DEFAULT 'system', "canonical_id" TEXT NULL, PRIMARY KEY ("id"));
CREATE TABLE IF NOT EXISTS "categories" ("id" TEXT NOT NULL, "description" TEXT NOT NULL, PRIMARY KEY ("id"));
CREATE TABLE IF NOT EXISTS "epoch_worklog_syncs" ("id" TEXT NOT NULL, "epoch_id" TEXT NOT NULL, "worklog_id" TEXT NULL, "sync_timestamp" INTEGER NULL, "title" TEXT NOT NULL, "comment" TEXT NOT NULL, "time_spent" INTEGER NOT NULL, "sync_type" TEXT NOT NULL, "is_encrypted" INTEGER NOT NULL DEFAULT 0, "encrypted_payload" TEXT NULL, "dek_id" TEXT NULL, "payload_hash" TEXT NULL, PRIMARY KEY ("id"));
CREATE TABLE IF NOT EXISTS "user_personal_informations" ("id" TEXT NOT NULL, "user_id" TEXT NOT NULL REFERENCES users (id), "email" TEXT NULL, "is_email_verified" INTEGER NOT NULL DEFAULT 0, "first_name" TEXT NULL, "last_name" TEXT NULL, "username" TEXT NULL, PRIMARY KEY ("user_id"));
CREATE TABLE IF NOT EXISTS "epochs" ("id" TEXT NOT NULL, "start" INTEGER NOT NULL, "end" INTEGER NULL, "title" TEXT NOT NULL, "body" TEXT NULL, "category" TEXT NULL, "project_key" TEXT NULL, "project_key_canonical" TEXT NULL, "user_id" TEXT NOT NULL, "is_encrypted" INTEGER NOT NULL DEFAULT 0, "encrypted_payload" TEXT NULL, "dek_id" TEXT NULL, "payload_hash" TEXT NULL, "visibility" TEXT NOT NULL DEFAULT 'private', "workspace_id" TEXT NULL, "is_billable" INTEGER NULL, "is_deleted" INTEGER DEFAULT 0, "hlc" TEXT NOT NULL, "node_id" TEXT NOT NULL, "modified" TEXT NOT NULL, PRIMARY KEY ("id"));
CREATE TABLE IF NOT EXISTS "users" ("id" TEXT NOT NULL, "email" TEXT NOT NULL, "type" TEXT NOT NULL DEFAULT 'system', "canonical_id" TEXT NULL, is_deleted INTEGER DEFAULT 0, hlc TEXT NOT NULL, node_id TEXT NOT NULL, modified TEXT NOT NULL, PRIMARY KEY ("id"));
CREATE INDEX IF NOT EXISTS idx_users_canonical_id ON users (canonical_id)
CREATE TABLE IF NOT EXISTS autotracking_operation_witness (token TEXT PRIMARY KEY, digest TEXT NOT NULL, epoch_ids TEXT NOT NULL, is_deleted INTEGER NOT NULL DEFAULT 0)
INSERT INTO autotracking_operation_witness(token,digest,epoch_ids) VALUES(?,?,?)
SELECT token FROM autotracking_operation_witness LIMIT 1
SELECT digest FROM autotracking_operation_witness WHERE token = ?
DELETE FROM autotracking_operation_witness WHERE token = ?
PRAGMA user_version;
PRAGMA user_version = 6;
PRAGMA user_version = 5
PRAGMA foreign_keys = OFF
PRAGMA foreign_keys = ON
PRAGMA defer_foreign_keys = ON
SELECT name FROM sqlite_schema WHERE type ='table' AND name NOT LIKE 'sqlite_%'
SELECT name FROM pragma_table_info(?1) WHERE pk > 0
SELECT * FROM pragma_table_info('epochs')
PRAGMA table_info("epochs")
SELECT name FROM sqlite_master
SELECT 1
select 1
SELECT last_insert_rowid()
SELECT changes()
SELECT max(modified) AS modified FROM (SELECT max(modified) AS modified FROM "content_keys" UNION ALL SELECT max(modified) AS modified FROM "epochs" UNION ALL SELECT max(modified) AS modified FROM "users" UNION ALL SELECT max(modified) AS modified FROM "categories" UNION ALL SELECT max(modified) AS modified FROM "epoch_worklog_syncs" UNION ALL SELECT max(modified) AS modified FROM "user_personal_informations") all_tables
SELECT max(modified) AS modified FROM (SELECT max(modified) AS modified FROM "epochs" WHERE node_id = ?1 UNION ALL SELECT max(modified) AS modified FROM "users" WHERE node_id = ?1) all_tables
SELECT * FROM epochs ORDER BY id
SELECT * FROM content_keys ORDER BY id
SELECT * FROM user_personal_informations ORDER BY user_id
SELECT * FROM epochs WHERE modified > '2024-05-01T08:30:00.000Z-0000-a1b2c3d4e5f6a7b8' ORDER BY id
SELECT * FROM epochs WHERE node_id = 'a1b2c3d4e5f6a7b8' AND modified > '2024-05-01T08:30:00.000Z-0000-a1b2c3d4e5f6a7b8' ORDER BY id
INSERT INTO "epochs" ("id", "start", "end", "title", "body", "category", "project_key", "project_key_canonical", "user_id", "is_encrypted", "encrypted_payload", "dek_id", "payload_hash", "visibility", "workspace_id", "is_billable", "is_deleted", "hlc", "node_id", "modified") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20) ON CONFLICT ("id") DO UPDATE SET "id" = ?1, "start" = ?2, "end" = ?3, "title" = ?4, "body" = ?5, "category" = ?6, "project_key" = ?7, "project_key_canonical" = ?8, "user_id" = ?9, "is_encrypted" = ?10, "encrypted_payload" = ?11, "dek_id" = ?12, "payload_hash" = ?13, "visibility" = ?14, "workspace_id" = ?15, "is_billable" = ?16, "is_deleted" = ?17, "hlc" = ?18, "node_id" = ?19, "modified" = ?20 WHERE excluded.hlc > "epochs".hlc
INSERT INTO "user_personal_informations" ("id", "user_id", "email", "is_email_verified", "first_name", "last_name", "username", "is_deleted", "hlc", "node_id", "modified") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT ("user_id") DO UPDATE SET "id" = ?1, "user_id" = ?2, "email" = ?3, "is_email_verified" = ?4, "first_name" = ?5, "last_name" = ?6, "username" = ?7, "is_deleted" = ?8, "hlc" = ?9, "node_id" = ?10, "modified" = ?11 WHERE excluded.hlc > "user_personal_informations".hlc
INSERT INTO epochs (id, title) VALUES (?, ?)
INSERT INTO epochs (id, title, is_deleted, hlc, node_id, modified) VALUES (?1, ?2, 0, ?3, ?4, ?5)
DELETE FROM epochs WHERE id = ?
UPDATE epochs SET is_deleted = ?2, hlc = ?3, node_id = ?4, modified = ?5 WHERE id = ?1
INSERT INTO epochs (id, title, user_id, start) VALUES ($1, $2, $3, $4)
INSERT INTO epochs (id, title, user_id, start) VALUES (?, ?, ?5, ?)
INSERT INTO epochs (id, title, user_id, start) SELECT id, title, user_id, start FROM epochs WHERE id = ?
SELECT * FROM epochs WHERE id = ?1
SELECT * FROM epochs WHERE id = ?1 AND (epochs.is_deleted = 0 OR epochs.is_deleted IS NULL)
SELECT * FROM epochs WHERE id = ?1 AND (epochs.is_deleted = 1 OR epochs.is_deleted = 0)
SELECT e.id, u.email FROM epochs e JOIN users u ON u.id = e.user_id WHERE (e.is_deleted = 0 OR e.is_deleted IS NULL) AND (u.is_deleted = 0 OR u.is_deleted IS NULL)
SELECT * FROM (SELECT * FROM epochs WHERE (epochs.is_deleted = 0 OR epochs.is_deleted IS NULL)) AS live
SELECT * FROM epochs UNION ALL SELECT * FROM epochs WHERE 0
SELECT * FROM epochs UNION ALL SELECT * FROM epochs WHERE 0 ORDER BY id ASC
SELECT id FROM epochs WHERE is_deleted = 1 UNION ALL SELECT id FROM epochs WHERE 0
SELECT id, is_deleted, modified FROM epochs WHERE id IN (?, ?, ?)
SELECT COUNT(*) AS ref_count FROM epochs WHERE dek_id = ? AND visibility = 'team' AND is_deleted = 0 AND is_encrypted = 1 AND workspace_id = ?
SELECT COUNT(*) AS ref_count FROM epochs WHERE dek_id = ? AND visibility = 'private' AND is_deleted = 0 AND is_encrypted = 1 AND (workspace_id IS NULL OR workspace_id = '')
UPDATE epochs SET project_key = NULL, project_key_canonical = NULL WHERE id = ? AND is_encrypted = 1
UPDATE epochs SET is_deleted = 0 WHERE id = ?
UPDATE "epochs" SET "title" = '', "body" = '', "category" = '' WHERE "id" = ? AND "is_encrypted" = 1 AND "encrypted_payload" = ? AND "dek_id" = ?
UPDATE "epochs" SET "title" = '', "body" = '', "category" = '', "project_key" = NULL, "project_key_canonical" = NULL WHERE "id" = ? AND "is_encrypted" = 1 AND "encrypted_payload" = ? AND "dek_id" = ?
SELECT "id", "start", "end", "title", "body", "category", "project_key", "project_key_canonical", "user_id", "is_deleted", "hlc", "node_id", "modified", "is_encrypted", "encrypted_payload", "dek_id", "payload_hash", "visibility", "workspace_id", "is_billable" FROM "epochs" WHERE "visibility" = 'private' ORDER BY "id" ASC
SELECT "id", "start", "end", "title", "body", "category", "project_key", "project_key_canonical", "user_id", "is_deleted", "hlc", "node_id", "modified", "is_encrypted", "encrypted_payload", "dek_id", "payload_hash", "visibility", "workspace_id", "is_billable" FROM "epochs" WHERE "visibility" = 'private' AND ("workspace_id" IS NULL OR "workspace_id" = '') ORDER BY "id" ASC
DELETE FROM epochs WHERE visibility = 'private' AND (workspace_id IS NULL OR workspace_id = '')
SELECT COUNT(*) AS c FROM epochs WHERE visibility = 'team' OR (workspace_id IS NOT NULL AND workspace_id != '')
SELECT DISTINCT user_id FROM epochs WHERE visibility = 'private' AND (workspace_id IS NULL OR workspace_id = '') AND trim(user_id) != '' ORDER BY user_id ASC
SELECT * FROM "epochs" ORDER BY "id" ASC;
SELECT * FROM "epochs" WHERE "id" = ?;
SELECT * FROM "epochs" ORDER BY "start" DESC, "end" DESC, "id" DESC LIMIT ?;
SELECT * FROM "epochs" WHERE "start" <= ? AND ("end" IS NULL OR "end" >= ?) ORDER BY "id" ASC;
SELECT * FROM "epochs" WHERE "start" <= ? AND "end" >= ? ORDER BY "id" ASC;
SELECT * FROM "epochs" WHERE "is_encrypted" = 1 AND "dek_id" = ? AND "visibility" = 'private';
SELECT * FROM "epochs" WHERE "is_encrypted" = 1 AND "dek_id" = ? AND "visibility" = 'team' AND "workspace_id" = ?;
SELECT * FROM "epochs" WHERE "is_encrypted" = 0;
INSERT INTO "epochs" ("id", "start", "end", "title", "body", "category", "project_key", "project_key_canonical", "user_id", "is_encrypted", "encrypted_payload", "dek_id", "payload_hash", "visibility", "workspace_id", "is_billable") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
UPDATE "epochs" SET "id" = ?, "start" = ?, "end" = ?, "title" = ?, "body" = ?, "category" = ?, "project_key" = ?, "project_key_canonical" = ?, "user_id" = ?, "is_encrypted" = ?, "encrypted_payload" = ?, "dek_id" = ?, "payload_hash" = ?, "visibility" = ?, "workspace_id" = ?, "is_billable" = ? WHERE "id" = ?;
DELETE FROM "epochs" WHERE "id" = ?;
UPDATE "epochs" SET "end" = ? WHERE "end" IS NULL;
UPDATE "epochs" SET "is_encrypted" = 0 WHERE "is_encrypted" IS NULL;
UPDATE "epochs" SET "visibility" = 'private' WHERE "visibility" IS NULL OR "visibility" = '';
SELECT COUNT(*) AS "c" FROM "epochs" WHERE "is_encrypted" IS NULL OR "visibility" IS NULL OR "visibility" = '';
INSERT INTO "content_keys" ("id", "domain", "scope_id", "created_at", "workspace_id", "user_id") VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING
INSERT INTO "content_keys" ("id", "domain", "scope_id", "created_at", "workspace_id", "user_id") VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT("id") DO NOTHING
SELECT * FROM "content_keys" WHERE "id" = ?;
UPDATE "content_keys" SET "user_id" = ? WHERE "id" = ? AND "domain" = 'personal' AND ("user_id" IS NULL OR "user_id" = '');
UPDATE "content_keys" SET "workspace_id" = ? WHERE "id" = ? AND "domain" = 'workspace' AND ("workspace_id" IS NULL OR "workspace_id" = '');
SELECT * FROM "content_keys" WHERE "domain" = 'personal' ORDER BY "created_at" DESC;
SELECT * FROM "content_keys" WHERE "domain" = 'workspace' AND "workspace_id" = ? ORDER BY "created_at" DESC;
INSERT INTO "users" ("id", "email", "type") VALUES (?, ?, ?)
INSERT INTO "users" ("id", "email", "type", "canonical_id") VALUES (?, ?, ?, ?)
UPDATE "users" SET "id" = ?, "email" = ?, "type" = ?, "canonical_id" = ? WHERE "id" = ?;
SELECT * FROM "users" WHERE "id" = ?;
SELECT * FROM "users" WHERE "id" = ? LIMIT 1;
SELECT * FROM "users" WHERE "type" = 'system';
SELECT * FROM "users" WHERE "type" = 'integration';
SELECT "canonical_id" FROM "users" WHERE "id" = ?;
SELECT "id" FROM "users" WHERE "canonical_id" = ? AND "type" = 'system' ORDER BY "id" ASC;
DELETE FROM "users" WHERE "id" = ?;
SELECT * FROM "user_personal_informations" WHERE "user_id" = ?;
INSERT INTO "user_personal_informations" ("id", "user_id", "email", "is_email_verified", "first_name", "last_name", "username") VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT("user_id") DO UPDATE SET "id" = excluded."id", "user_id" = excluded."user_id", "email" = excluded."email", "is_email_verified" = excluded."is_email_verified", "first_name" = excluded."first_name", "last_name" = excluded."last_name", "username" = excluded."username"
INSERT INTO "user_personal_informations" ("id", "user_id", "email", "is_email_verified", "first_name", "last_name", "username", is_deleted, hlc, node_id, modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?10) ON CONFLICT("user_id") DO UPDATE SET "id" = excluded."id", "email" = excluded."email", is_deleted = excluded.is_deleted, hlc = excluded.hlc, node_id = excluded.node_id, modified = excluded.modified
INSERT INTO "epoch_worklog_syncs" ("id", "epoch_id", "worklog_id", "sync_timestamp", "title", "comment", "time_spent", "sync_type", "is_encrypted", "encrypted_payload", "dek_id", "payload_hash") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
UPDATE "epoch_worklog_syncs" SET "id" = ?, "epoch_id" = ?, "worklog_id" = ?, "sync_timestamp" = ?, "title" = ?, "comment" = ?, "time_spent" = ?, "sync_type" = ?, "is_encrypted" = ?, "encrypted_payload" = ?, "dek_id" = ?, "payload_hash" = ? WHERE "id" = ?;
DELETE FROM "epoch_worklog_syncs" WHERE "id" = ?;
SELECT * FROM "epoch_worklog_syncs" WHERE "epoch_id" = ?;
SELECT * FROM "epoch_worklog_syncs" WHERE "sync_type" = 'jira' AND "sync_timestamp" IS NULL;
SELECT * FROM "epoch_worklog_syncs" WHERE "is_encrypted" = 1 AND "dek_id" = ?;
SELECT "epochs".*, "users"."email" AS "users.email" FROM "epochs" LEFT OUTER JOIN "users" ON "users"."id" = "epochs"."user_id" WHERE "epochs"."id" = ?;
SELECT sql FROM sqlite_schema WHERE tbl_name = ? AND type IN ('index', 'trigger', 'view') AND sql IS NOT NULL
CREATE TABLE IF NOT EXISTS "epochs_tmp" ("id" TEXT NOT NULL, "start" INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)), "end" INTEGER NULL, "title" TEXT NOT NULL, "body" TEXT NULL, "category" TEXT NULL, "user_id" TEXT NOT NULL, is_deleted INTEGER DEFAULT 0, hlc TEXT NOT NULL, node_id TEXT NOT NULL, modified TEXT NOT NULL, PRIMARY KEY ("id")) WITHOUT ROWID
INSERT INTO "epochs_tmp" ("id", "start", "end", "title", "body", "category", "user_id", "is_deleted", "hlc", "node_id", "modified") SELECT CAST(id AS TEXT), "start", "end", "title", "body", "category", '', "is_deleted", "hlc", "node_id", "modified" FROM "epochs"
DROP TABLE "epochs"
ALTER TABLE "epochs_tmp" RENAME TO "epochs"
CREATE TABLE IF NOT EXISTS "epochs_tmp" ("id" TEXT NOT NULL, "start" INTEGER NOT NULL, "end" INTEGER NULL, "title" TEXT NOT NULL, "body" TEXT NULL, "category" TEXT NULL, "project_key" TEXT NULL, "project_key_canonical" TEXT NULL, "user_id" TEXT NOT NULL, "is_encrypted" INTEGER NOT NULL DEFAULT 0, "encrypted_payload" TEXT NULL, "dek_id" TEXT NULL, "payload_hash" TEXT NULL, "visibility" TEXT NOT NULL DEFAULT 'private', "workspace_id" TEXT NULL, "is_billable" INTEGER NULL, "is_deleted" INTEGER DEFAULT 0, "hlc" TEXT NOT NULL, "node_id" TEXT NOT NULL, "modified" TEXT NOT NULL, PRIMARY KEY ("id"))
INSERT INTO "epochs_tmp" ("id", "start", "end", "title", "body", "category", "project_key", "project_key_canonical", "user_id", "is_encrypted", "encrypted_payload", "dek_id", "payload_hash", "visibility", "workspace_id", "is_billable", "is_deleted", "hlc", "node_id", "modified") SELECT "id", "start", "end", "title", "body", "category", NULL, NULL, "user_id", 0, NULL, NULL, NULL, 'private', NULL, NULL, "is_deleted", "hlc", "node_id", "modified" FROM "epochs"
DROP TABLE "epochs"
ALTER TABLE "epochs_tmp" RENAME TO "epochs"
CREATE TABLE IF NOT EXISTS "categories_tmp" ("id" TEXT NOT NULL, "description" TEXT NOT NULL, is_deleted INTEGER DEFAULT 0, hlc TEXT NOT NULL, node_id TEXT NOT NULL, modified TEXT NOT NULL, PRIMARY KEY ("id")) WITHOUT ROWID
INSERT INTO "categories_tmp" ("id", "description", "is_deleted", "hlc", "node_id", "modified") SELECT CAST(id AS TEXT), "description", "is_deleted", "hlc", "node_id", "modified" FROM "categories"
DROP TABLE "categories"
ALTER TABLE "categories_tmp" RENAME TO "categories"
CREATE TABLE IF NOT EXISTS "users_tmp" ("id" TEXT NOT NULL, "email" TEXT NOT NULL, "type" TEXT NOT NULL DEFAULT 'system', "canonical_id" TEXT NULL, is_deleted INTEGER DEFAULT 0, hlc TEXT NOT NULL, node_id TEXT NOT NULL, modified TEXT NOT NULL, PRIMARY KEY ("id"))
INSERT INTO "users_tmp" ("id", "email", "type", "is_deleted", "hlc", "node_id", "modified") SELECT "id", "email", 'system', "is_deleted", "hlc", "node_id", "modified" FROM "users"
DROP TABLE "users"
ALTER TABLE "users_tmp" RENAME TO "users"
CREATE INDEX IF NOT EXISTS idx_users_canonical_id ON users (canonical_id)
CREATE TABLE IF NOT EXISTS "user_personal_informations_v4" ("id" TEXT NOT NULL, "user_id" TEXT NOT NULL REFERENCES users (id), "email" TEXT NULL, "is_email_verified" INTEGER NOT NULL DEFAULT 0 CHECK ("is_email_verified" IN (0, 1)), "first_name" TEXT NULL, "last_name" TEXT NULL, "username" TEXT NULL, PRIMARY KEY ("user_id"));
UPDATE "epochs" SET "id" = ?, "category" = ? WHERE "id" = ?;
UPDATE "epochs" SET "id" = ?, "user_id" = ? WHERE "id" = ?;
UPDATE "categories" SET "id" = ? WHERE "id" = ?;
INSERT INTO "users" ("id", "email") VALUES (?, '')
CREATE TABLE IF NOT EXISTS "wrap_cursors" ("scope" TEXT NOT NULL, "workspace_id" TEXT NULL, "cursor" TEXT NOT NULL, "updated_at" INTEGER NOT NULL, PRIMARY KEY ("scope", "workspace_id"));
CREATE TABLE IF NOT EXISTS "dek_prefetch_queue" ("scope" TEXT NOT NULL, "workspace_id" TEXT NULL, "dek_id" TEXT NOT NULL, "priority" INTEGER NOT NULL DEFAULT 0, "enqueued_at" INTEGER NOT NULL, "last_attempt_at" INTEGER NULL, "next_attempt_at" INTEGER NULL, "failure_count" INTEGER NOT NULL DEFAULT 0, "last_error" TEXT NULL, PRIMARY KEY ("scope", "workspace_id", "dek_id"));
CREATE INDEX IF NOT EXISTS idx_dek_prefetch_next_attempt ON dek_prefetch_queue(next_attempt_at)
CREATE INDEX IF NOT EXISTS idx_dek_prefetch_priority ON dek_prefetch_queue(priority, enqueued_at)
SELECT * FROM "dek_prefetch_queue" WHERE "scope" = ? AND "workspace_id" IS NULL AND "dek_id" = ? LIMIT 1;
SELECT * FROM "dek_prefetch_queue" WHERE "scope" = ? AND "workspace_id" = ? AND "dek_id" = ? LIMIT 1;
INSERT INTO "dek_prefetch_queue" ("scope", "workspace_id", "dek_id", "priority", "enqueued_at") VALUES (?, ?, ?, ?, ?)
SELECT * FROM "dek_prefetch_queue" WHERE "scope" = 'personal' AND "workspace_id" IS NULL AND "dek_id" = ? LIMIT 1;
SELECT * FROM "dek_prefetch_queue" WHERE ("next_attempt_at" IS NULL OR "next_attempt_at" <= ?) ORDER BY "priority" DESC, "enqueued_at" ASC LIMIT 10;
SELECT * FROM "dek_prefetch_queue" WHERE ("next_attempt_at" IS NULL OR "next_attempt_at" <= ?) AND "scope" != 'personal' ORDER BY "priority" DESC, "enqueued_at" ASC LIMIT 10;
UPDATE "dek_prefetch_queue" SET "last_attempt_at" = ?, "next_attempt_at" = ?, "failure_count" = ?, "last_error" = ? WHERE "scope" = ? AND "workspace_id" IS NULL AND "dek_id" = ?;
DELETE FROM "dek_prefetch_queue" WHERE "scope" = ? AND "workspace_id" = ? AND "dek_id" = ?;
UPDATE "dek_prefetch_queue" SET "next_attempt_at" = NULL WHERE "scope" = 'personal';
DELETE FROM "dek_prefetch_queue" WHERE "scope" = 'personal';
DELETE FROM "wrap_cursors" WHERE "scope" = 'personal';
SELECT e.id, json_extract(e.encrypted_payload, '$.v') AS v, e.encrypted_payload ->> '$.alg' AS alg FROM epochs AS e, json_each(?) AS ids WHERE e.id = ids.value
WITH recent AS (SELECT id, start, row_number() OVER (PARTITION BY user_id ORDER BY start DESC) AS rn FROM epochs) SELECT id FROM recent WHERE rn <= 3
SELECT user_id, count(*) AS n, sum("end" - start) FILTER (WHERE "end" IS NOT NULL) AS total FROM epochs GROUP BY user_id HAVING count(*) > 0 ORDER BY n DESC LIMIT 5 OFFSET 0
SELECT CASE WHEN is_billable IS NULL THEN 'unset' WHEN is_billable THEN 'billable' ELSE 'free' END AS billing, coalesce(category, '') COLLATE NOCASE AS category FROM epochs WHERE title LIKE ? ESCAPE '\' OR title GLOB ?
SELECT id FROM epochs WHERE EXISTS (SELECT 1 FROM epoch_worklog_syncs s WHERE s.epoch_id = epochs.id) AND user_id NOT IN (SELECT id FROM users WHERE type = 'integration')
SELECT id FROM epochs WHERE start BETWEEN ? AND ? INTERSECT SELECT epoch_id FROM epoch_worklog_syncs EXCEPT SELECT id FROM epochs WHERE is_deleted = 1
UPDATE epochs SET title = e2.title FROM (SELECT id, title FROM epochs WHERE is_deleted = 0) AS e2 WHERE epochs.id = e2.id RETURNING epochs.id
DELETE FROM epochs WHERE id = ?1 RETURNING *
INSERT INTO epochs (id, title, user_id, start) VALUES (?1, ?2, ?3, ?4) RETURNING id, hlc
INSERT OR IGNORE INTO categories (id, description) VALUES (:id, :description)
INSERT OR REPLACE INTO categories (id, description) VALUES (@id, @description)
REPLACE INTO categories (id, description) VALUES (?, ?)
WITH moved AS (SELECT id FROM epochs WHERE workspace_id = ?) UPDATE epochs SET visibility = 'private', workspace_id = NULL WHERE id IN moved
