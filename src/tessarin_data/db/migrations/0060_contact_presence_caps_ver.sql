ALTER TABLE contact_presence ADD COLUMN caps_ver TEXT;
