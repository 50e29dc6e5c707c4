CREATE TABLE sailfish_notifications (
    notification_id INTEGER PRIMARY KEY,
    chat_id TEXT NOT NULL,
    message_id TEXT NOT NULL
);
CREATE INDEX idx_sailfish_notifications_chat ON sailfish_notifications (chat_id);
CREATE INDEX idx_sailfish_notifications_message ON sailfish_notifications (chat_id, message_id);
