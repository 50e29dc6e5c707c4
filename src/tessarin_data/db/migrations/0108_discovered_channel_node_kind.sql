ALTER TABLE discovered_channels ADD COLUMN node_kind TEXT CHECK (node_kind IN ('feed', 'space'));
