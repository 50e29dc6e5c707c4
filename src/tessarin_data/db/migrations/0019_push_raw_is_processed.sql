ALTER TABLE push_raw_stanzas ADD COLUMN is_processed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE push_raw_stanzas ADD COLUMN processed_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_push_raw_fifo ON push_raw_stanzas (account, is_processed, created_at);
