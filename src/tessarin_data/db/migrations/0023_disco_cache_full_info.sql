ALTER TABLE disco_cache ADD COLUMN display_name TEXT;
ALTER TABLE disco_cache ADD COLUMN info_xml TEXT;
