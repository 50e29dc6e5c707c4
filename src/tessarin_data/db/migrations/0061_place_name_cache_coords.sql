ALTER TABLE place_name_cache ADD COLUMN place_lat REAL;
ALTER TABLE place_name_cache ADD COLUMN place_lon REAL;
