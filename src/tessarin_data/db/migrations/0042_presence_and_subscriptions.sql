ALTER TABLE contact_presence ADD COLUMN priority INTEGER NOT NULL DEFAULT 0;

CREATE TABLE subscription_requests (
    account TEXT NOT NULL,
    jid TEXT NOT NULL,
    nick TEXT,
    received_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, jid)
);
