ALTER TABLE chats ADD COLUMN notification_setting TEXT;
-- The mute flag becomes the notification setting 'never'.
UPDATE chats SET notification_setting = 'never' WHERE muted = 1;
