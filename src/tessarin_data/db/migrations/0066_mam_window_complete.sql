ALTER TABLE mam_state ADD COLUMN window_complete INTEGER NOT NULL DEFAULT 0;
ALTER TABLE mam_state ADD COLUMN verified_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE mam_state ADD COLUMN unstored_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE mam_state ADD COLUMN latest_ts INTEGER NOT NULL DEFAULT 0;

-- Occupants have no archive of their own.
DELETE FROM mam_state WHERE instr(archive_jid, '/') > 0;

CREATE TABLE mam_verify_queue (
    account TEXT NOT NULL,
    archive_jid TEXT NOT NULL,
    enqueued_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, archive_jid)
);

UPDATE mam_state
SET latest_ts = COALESCE(
    (SELECT MAX(m.ts) FROM messages m
     WHERE m.account = mam_state.account AND m.chat_id = mam_state.archive_jid),
    0);
