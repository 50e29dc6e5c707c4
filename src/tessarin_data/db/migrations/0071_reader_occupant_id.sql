ALTER TABLE message_readers ADD COLUMN occupant_id TEXT NOT NULL DEFAULT '';
