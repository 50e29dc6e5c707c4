ALTER TABLE pending_retractions ADD COLUMN author_sender TEXT NOT NULL DEFAULT '';
ALTER TABLE pending_retractions ADD COLUMN author_is_self INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pending_corrections ADD COLUMN author_sender TEXT NOT NULL DEFAULT '';
ALTER TABLE pending_corrections ADD COLUMN author_is_self INTEGER NOT NULL DEFAULT 0;
