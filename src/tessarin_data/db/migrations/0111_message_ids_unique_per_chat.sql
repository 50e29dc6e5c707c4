-- A server or origin id is unique within a chat; two chats may hold the same one.
DROP INDEX idx_messages_stanza;
DROP INDEX idx_messages_origin;
CREATE UNIQUE INDEX idx_messages_chat_stanza ON messages (account, chat_id, stanza_id)
    WHERE stanza_id != '';
CREATE UNIQUE INDEX idx_messages_chat_origin ON messages (account, chat_id, origin_id)
    WHERE origin_id != '';
CREATE INDEX idx_messages_stanza ON messages (account, stanza_id) WHERE stanza_id != '';
CREATE INDEX idx_messages_origin ON messages (account, origin_id) WHERE origin_id != '';
