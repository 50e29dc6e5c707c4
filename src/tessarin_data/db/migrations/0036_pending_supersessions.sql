CREATE TABLE pending_retractions (
    account TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    retracted_by TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (account, chat_id, target_id)
);
CREATE INDEX idx_pending_retractions_chat ON pending_retractions (account, chat_id);

CREATE TABLE pending_corrections (
    account TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    new_body TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (account, chat_id, target_id)
);
CREATE INDEX idx_pending_corrections_chat ON pending_corrections (account, chat_id);
