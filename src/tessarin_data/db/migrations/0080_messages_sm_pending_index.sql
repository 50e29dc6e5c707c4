CREATE INDEX idx_messages_sm_pending ON messages (account, sm_stream_id, sm_seq)
    WHERE send_status = 'Pending';
