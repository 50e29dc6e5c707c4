ALTER TABLE pending_retractions ADD COLUMN created_ts INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_pending_retractions_created ON pending_retractions (account, created_ts);
ALTER TABLE pending_corrections ADD COLUMN created_ts INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_pending_corrections_created ON pending_corrections (account, created_ts);
