-- Only the three known writers may be stored; rows keep their rowid, the queue's order.
CREATE TABLE push_raw_stanzas_new (
    account TEXT NOT NULL,
    uid TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    sender_name TEXT NOT NULL DEFAULT '',
    stanza_xml TEXT NOT NULL,
    created_at INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    is_processed INTEGER NOT NULL DEFAULT 0,
    processed_at INTEGER NOT NULL DEFAULT 0,
    direction TEXT NOT NULL DEFAULT 'incoming',
    writer TEXT NOT NULL DEFAULT 'session'
        CHECK (writer IN ('session', 'push', 'push-account-recovery')),
    PRIMARY KEY (account, uid)
);
INSERT INTO push_raw_stanzas_new (
    rowid, account, uid, chat_id, sender_name, stanza_xml, created_at, attempts, is_processed,
    processed_at, direction, writer)
SELECT rowid, account, uid, chat_id, sender_name, stanza_xml, created_at, attempts, is_processed,
       processed_at, direction, writer
FROM push_raw_stanzas;
DROP TABLE push_raw_stanzas;
ALTER TABLE push_raw_stanzas_new RENAME TO push_raw_stanzas;
CREATE INDEX idx_push_raw_fifo ON push_raw_stanzas (account, is_processed, created_at);
