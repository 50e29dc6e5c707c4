CREATE TABLE pending_read_markers (
    account TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    marker_id TEXT NOT NULL,
    receipt TEXT NOT NULL,
    PRIMARY KEY (account, chat_id, marker_id)
);
CREATE INDEX idx_pending_read_markers_chat ON pending_read_markers (account, chat_id);
