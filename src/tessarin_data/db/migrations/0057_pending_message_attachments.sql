CREATE TABLE pending_message_attachments (
    account TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    caption TEXT NOT NULL DEFAULT '',
    message_json TEXT NOT NULL DEFAULT '',
    created_ts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, chat_id, message_id)
);
CREATE INDEX idx_pending_message_attachments_target
    ON pending_message_attachments (account, chat_id, target_id);
CREATE INDEX idx_pending_message_attachments_created
    ON pending_message_attachments (account, created_ts);
