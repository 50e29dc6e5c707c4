CREATE TABLE push_usage_stanzas (
    account TEXT NOT NULL,
    uid TEXT NOT NULL,
    direction TEXT NOT NULL,
    bytes INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, uid)
);
