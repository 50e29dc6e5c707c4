ALTER TABLE chats ADD COLUMN room_description TEXT;
