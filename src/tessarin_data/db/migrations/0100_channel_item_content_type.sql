ALTER TABLE channel_items ADD COLUMN content_type TEXT NOT NULL DEFAULT '';
