ALTER TABLE contact_language ADD COLUMN outgoing_lang TEXT NOT NULL DEFAULT '';
