CREATE TABLE channel_item_fetch_queue (
    account TEXT NOT NULL,
    service_jid TEXT NOT NULL,
    node TEXT NOT NULL,
    item_id TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, service_jid, node, item_id)
);
