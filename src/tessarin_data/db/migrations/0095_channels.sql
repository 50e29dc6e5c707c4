CREATE TABLE channels (
    account TEXT NOT NULL,
    service_jid TEXT NOT NULL,
    node TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    subscription TEXT NOT NULL DEFAULT 'none'
        CHECK (subscription IN ('none', 'pending', 'unconfigured', 'subscribed')),
    followed_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, service_jid, node)
);

CREATE TABLE channel_items (
    account TEXT NOT NULL,
    service_jid TEXT NOT NULL,
    node TEXT NOT NULL,
    item_id TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    summary TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '',
    author_name TEXT NOT NULL DEFAULT '',
    author_jid TEXT NOT NULL DEFAULT '',
    link TEXT NOT NULL DEFAULT '',
    published_ts INTEGER NOT NULL DEFAULT 0,
    read INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, service_jid, node, item_id)
);
CREATE INDEX idx_channel_items_feed
    ON channel_items (account, service_jid, node, published_ts DESC);
