CREATE TABLE muc_join_retry (
    account TEXT NOT NULL,
    room_jid TEXT NOT NULL,
    failures INTEGER NOT NULL DEFAULT 0,
    last_failure_at INTEGER NOT NULL DEFAULT 0,
    denied INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, room_jid)
);
