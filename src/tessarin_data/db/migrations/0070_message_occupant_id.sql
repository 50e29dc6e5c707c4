ALTER TABLE messages ADD COLUMN occupant_id TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_messages_occupant ON messages (account, chat_id, occupant_id);
