ALTER TABLE messages ADD COLUMN attached_to TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_messages_attached_to ON messages (account, chat_id, attached_to);
