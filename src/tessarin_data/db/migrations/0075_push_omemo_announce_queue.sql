CREATE TABLE push_omemo_announce_queue (
    account TEXT NOT NULL,
    peer_jid TEXT NOT NULL,
    namespace TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, peer_jid, namespace)
);
CREATE INDEX idx_push_omemo_announce_queue_account ON push_omemo_announce_queue (account);
