ALTER TABLE messages ADD COLUMN retraction_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE pending_retractions ADD COLUMN reason TEXT NOT NULL DEFAULT '';
