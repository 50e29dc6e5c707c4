ALTER TABLE bookmarks ADD COLUMN extensions_xml TEXT NOT NULL DEFAULT '';
