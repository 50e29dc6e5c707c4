ALTER TABLE roster ADD COLUMN local_nick TEXT NOT NULL DEFAULT '';
ALTER TABLE roster ADD COLUMN remote_nick TEXT NOT NULL DEFAULT '';
ALTER TABLE roster ADD COLUMN groups_json TEXT NOT NULL DEFAULT '';

-- One-to-one chats stop copying the roster name: the chat list takes it from the roster.
UPDATE chats
SET name = ''
WHERE is_group = 0
  AND name = (SELECT r.name FROM roster r WHERE r.account = chats.account AND r.jid = chats.id);
