-- The push helper's traffic is recorded in push_raw_stanzas itself from now on.
ALTER TABLE push_raw_stanzas ADD COLUMN direction TEXT NOT NULL DEFAULT 'incoming';
ALTER TABLE push_raw_stanzas ADD COLUMN writer TEXT NOT NULL DEFAULT 'session';
DROP TABLE push_usage_stanzas;
