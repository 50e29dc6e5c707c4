ALTER TABLE messages ADD COLUMN last_send_attempt_at INTEGER;
