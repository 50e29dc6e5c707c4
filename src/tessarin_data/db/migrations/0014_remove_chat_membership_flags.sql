-- Rooms joined automatically are bookmarked instead of flagged on their chat.
INSERT INTO bookmarks (account, room_jid, nick, autojoin, name)
SELECT c.account, c.id, COALESCE(c.room_nick, ''), 1, COALESCE(c.name, '')
FROM chats c
WHERE c.is_group = 1
  AND c.autojoin = 1
  AND NOT EXISTS (
      SELECT 1 FROM bookmarks b WHERE b.account = c.account AND b.room_jid = c.id);

ALTER TABLE chats DROP COLUMN joined;
ALTER TABLE chats DROP COLUMN autojoin;
