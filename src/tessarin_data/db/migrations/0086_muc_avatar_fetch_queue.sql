CREATE TABLE muc_avatar_fetch_queue (
    account TEXT NOT NULL,
    room_jid TEXT NOT NULL,
    nick TEXT NOT NULL,
    occupant_jid TEXT NOT NULL,
    hash TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    claimed_at INTEGER,
    PRIMARY KEY (account, occupant_jid)
);
CREATE INDEX idx_muc_avatar_fetch_queue_account ON muc_avatar_fetch_queue (account);
