CREATE TABLE muc_mention_permissions (
    account TEXT NOT NULL,
    room_jid TEXT NOT NULL,
    count INTEGER,
    individual TEXT,
    channel TEXT,
    associations TEXT,
    space TEXT,
    server TEXT,
    hats TEXT,
    fetched_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, room_jid)
);
