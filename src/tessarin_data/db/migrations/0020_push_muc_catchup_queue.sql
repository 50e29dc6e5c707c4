CREATE TABLE push_muc_catchup_queue (
    account TEXT NOT NULL,
    room_jid TEXT NOT NULL,
    nick TEXT NOT NULL,
    PRIMARY KEY (account, room_jid)
);
CREATE INDEX idx_push_muc_catchup_queue_account_rowid ON push_muc_catchup_queue (account);
