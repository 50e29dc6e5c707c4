-- Chats without a preview show their newest message (by time, then by insertion).
UPDATE chats
SET (last_message, last_ts, last_message_type) = (
    SELECT m.body, m.ts, m.msg_type FROM messages m
    WHERE m.account = chats.account AND m.chat_id = chats.id
    ORDER BY m.ts DESC, m.rowid DESC
    LIMIT 1)
WHERE (last_message IS NULL OR last_message = '')
  AND EXISTS (SELECT 1 FROM messages m WHERE m.account = chats.account AND m.chat_id = chats.id);
