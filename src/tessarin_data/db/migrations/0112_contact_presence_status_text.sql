ALTER TABLE contact_presence ADD COLUMN status_text TEXT;
