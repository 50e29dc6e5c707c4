CREATE TABLE channel_servers (
    account TEXT NOT NULL,
    jid TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (account, jid)
);
