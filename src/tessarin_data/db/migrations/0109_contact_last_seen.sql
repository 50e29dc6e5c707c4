CREATE TABLE contact_last_seen (
    account TEXT NOT NULL,
    jid TEXT NOT NULL,
    last_seen_at INTEGER NOT NULL,
    PRIMARY KEY (account, jid)
);

ALTER TABLE contact_presence ADD COLUMN idle_since INTEGER;
