ALTER TABLE push_muc_catchup_queue ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
