ALTER TABLE ambient_location ADD COLUMN locality TEXT NOT NULL DEFAULT '';
ALTER TABLE ambient_location ADD COLUMN region TEXT NOT NULL DEFAULT '';
ALTER TABLE ambient_location ADD COLUMN country TEXT NOT NULL DEFAULT '';
