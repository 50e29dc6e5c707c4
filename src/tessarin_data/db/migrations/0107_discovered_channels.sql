CREATE TABLE discovered_channels (
    account TEXT NOT NULL,
    service TEXT NOT NULL,
    node TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    discovered_at INTEGER NOT NULL,
    PRIMARY KEY (account, service, node)
);

CREATE TABLE channel_follow_fetches (
    account TEXT NOT NULL,
    jid TEXT NOT NULL,
    fetched_at INTEGER NOT NULL,
    PRIMARY KEY (account, jid)
);
