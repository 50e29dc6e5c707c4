CREATE TABLE message_readers (
    account TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    message_uid TEXT NOT NULL,
    reader_id TEXT NOT NULL,
    reader_name TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (account, chat_id, message_uid, reader_id)
);
CREATE INDEX idx_message_readers_message ON message_readers (account, chat_id, message_uid);
CREATE INDEX idx_messages_reader_boundary ON messages (account, chat_id, is_outgoing, ts, uid);
