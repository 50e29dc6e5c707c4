CREATE TABLE channel_avatars (
    account TEXT NOT NULL,
    service_jid TEXT NOT NULL,
    node TEXT NOT NULL,
    hash TEXT NOT NULL DEFAULT '',
    fetched_ts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, service_jid, node)
);
