CREATE TABLE IF NOT EXISTS contact_location (
    account TEXT NOT NULL,
    jid TEXT NOT NULL,
    latitude REAL NOT NULL,
    longitude REAL NOT NULL,
    updated_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, jid)
);
