CREATE INDEX idx_messages_unsent ON messages (account, chat_id, ts)
    WHERE send_status IN ('Queued', 'Processing');
