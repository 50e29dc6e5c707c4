ALTER TABLE pending_read_markers ADD COLUMN created_ts INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_pending_read_markers_created ON pending_read_markers (account, created_ts);
