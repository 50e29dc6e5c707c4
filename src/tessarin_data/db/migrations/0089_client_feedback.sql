ALTER TABLE messages ADD COLUMN is_client_feedback INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN feedback_kind TEXT NOT NULL DEFAULT 'generic';
ALTER TABLE messages ADD COLUMN feedback_severity TEXT NOT NULL DEFAULT 'quiet';
ALTER TABLE messages ADD COLUMN feedback_action_target TEXT;
