ALTER TABLE contact_location ADD COLUMN item_id TEXT NOT NULL DEFAULT '';
