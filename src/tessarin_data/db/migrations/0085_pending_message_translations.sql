CREATE TABLE pending_message_translations (
    account TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    sender TEXT NOT NULL,
    lang TEXT NOT NULL,
    translation_json TEXT NOT NULL,
    created_ts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, chat_id, target_id, lang)
);
CREATE INDEX idx_pending_message_translations_target
    ON pending_message_translations (account, chat_id, target_id);
