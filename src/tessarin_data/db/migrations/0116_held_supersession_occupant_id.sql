ALTER TABLE pending_retractions ADD COLUMN author_occupant_id TEXT;
ALTER TABLE pending_corrections ADD COLUMN author_occupant_id TEXT;
