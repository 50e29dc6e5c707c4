ALTER TABLE omemo_session_health ADD COLUMN unresponded_received INTEGER NOT NULL DEFAULT 0;
