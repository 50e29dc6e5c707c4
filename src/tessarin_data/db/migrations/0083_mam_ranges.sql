CREATE TABLE mam_ranges (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account TEXT NOT NULL,
    archive_jid TEXT NOT NULL,
    from_id TEXT NOT NULL,
    from_ts INTEGER NOT NULL,
    to_id TEXT NOT NULL,
    to_ts INTEGER NOT NULL,
    reached_archive_start INTEGER NOT NULL DEFAULT 0,
    UNIQUE (account, archive_jid, from_id, to_id)
);
CREATE INDEX idx_mam_ranges_archive ON mam_ranges (account, archive_jid, from_ts, to_ts);

CREATE TABLE mam_sync_queue (
    account TEXT NOT NULL,
    archive_jid TEXT NOT NULL,
    enqueued_at INTEGER NOT NULL,
    claimed_at INTEGER NOT NULL DEFAULT 0,
    retry_after INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, archive_jid)
);

-- Each archive's old cursor pair becomes one range, when both ends are stored messages in
-- order; the personal archive (the account itself) finds its messages in any chat.
INSERT OR IGNORE INTO mam_ranges (
    account, archive_jid, from_id, from_ts, to_id, to_ts, reached_archive_start)
SELECT account, archive_jid, from_id, from_ts, to_id, to_ts, reached_archive_start
FROM (
    SELECT s.account, s.archive_jid,
           s.oldest_stanza_id AS from_id,
           (SELECT m.ts FROM messages m
            WHERE m.account = s.account AND m.stanza_id = s.oldest_stanza_id
              AND (s.archive_jid = s.account OR m.chat_id = s.archive_jid)
            LIMIT 1) AS from_ts,
           s.latest_stanza_id AS to_id,
           (SELECT m.ts FROM messages m
            WHERE m.account = s.account AND m.stanza_id = s.latest_stanza_id
              AND (s.archive_jid = s.account OR m.chat_id = s.archive_jid)
            LIMIT 1) AS to_ts,
           s.complete_old AS reached_archive_start
    FROM mam_state s
    WHERE s.oldest_stanza_id != '' AND s.latest_stanza_id != ''
)
WHERE from_ts IS NOT NULL AND to_ts IS NOT NULL AND from_ts <= to_ts;

-- Every open room is synchronised again.
INSERT OR IGNORE INTO mam_sync_queue (account, archive_jid, enqueued_at)
SELECT account, id, 0 FROM chats WHERE is_group = 1 AND closed = 0;

DROP TABLE mam_verify_queue;
DROP TABLE mam_state;
