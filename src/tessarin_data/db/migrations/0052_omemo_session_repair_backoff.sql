ALTER TABLE omemo_session_health ADD COLUMN last_failed_fetch_ts INTEGER NOT NULL DEFAULT 0;
-- Every owed repair starts afresh under the back-off.
UPDATE omemo_session_health SET failure_count = 0;
