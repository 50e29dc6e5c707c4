-- Rows without an account belong to nobody.
DELETE FROM chats WHERE account = '';
DELETE FROM roster WHERE account = '';
DELETE FROM messages WHERE account = '';

-- Group chats that nothing keeps in the list any more are closed.
UPDATE chats
SET closed = 1
WHERE is_group = 1
  AND closed = 0
  AND (last_ts IS NULL OR last_ts = 0)
  AND unread_count = 0
  AND draft IS NULL
  AND NOT EXISTS (
      SELECT 1 FROM bookmarks b
      WHERE b.account = chats.account AND b.room_jid = chats.id AND b.autojoin = 1);

-- From now on the tables refuse an empty account.
CREATE TABLE chats_new (
    id TEXT NOT NULL,
    account TEXT NOT NULL CHECK (account <> ''),
    name TEXT NOT NULL DEFAULT '',
    is_group INTEGER NOT NULL DEFAULT 0,
    muted INTEGER NOT NULL DEFAULT 0,
    unread_count INTEGER NOT NULL DEFAULT 0,
    last_message TEXT,
    last_ts INTEGER,
    last_message_type TEXT,
    room_nick TEXT,
    room_subject TEXT,
    draft TEXT,
    last_read_ts INTEGER NOT NULL DEFAULT 0,
    has_mention INTEGER NOT NULL DEFAULT 0,
    closed INTEGER NOT NULL DEFAULT 0,
    room_title TEXT,
    muc_connected INTEGER NOT NULL DEFAULT 0,
    muc_syncing INTEGER NOT NULL DEFAULT 0,
    room_join_pending INTEGER NOT NULL DEFAULT 0,
    archive_syncing INTEGER NOT NULL DEFAULT 0,
    room_description TEXT,
    notification_setting TEXT,
    PRIMARY KEY (account, id)
);
INSERT INTO chats_new (
    rowid, id, account, name, is_group, muted, unread_count, last_message, last_ts,
    last_message_type, room_nick, room_subject, draft, last_read_ts, has_mention, closed,
    room_title, muc_connected, muc_syncing, room_join_pending, archive_syncing, room_description,
    notification_setting)
SELECT
    rowid, id, account, name, is_group, muted, unread_count, last_message, last_ts,
    last_message_type, room_nick, room_subject, draft, last_read_ts, has_mention, closed,
    room_title, muc_connected, muc_syncing, room_join_pending, archive_syncing, room_description,
    notification_setting
FROM chats;
DROP TABLE chats;
ALTER TABLE chats_new RENAME TO chats;

CREATE TABLE roster_new (
    account TEXT NOT NULL CHECK (account <> ''),
    jid TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    subscription TEXT NOT NULL DEFAULT 'none',
    ask INTEGER NOT NULL DEFAULT 0,
    local_nick TEXT NOT NULL DEFAULT '',
    remote_nick TEXT NOT NULL DEFAULT '',
    groups_json TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (account, jid)
);
INSERT INTO roster_new (
    rowid, account, jid, name, subscription, ask, local_nick, remote_nick, groups_json)
SELECT rowid, account, jid, name, subscription, ask, local_nick, remote_nick, groups_json
FROM roster;
DROP TABLE roster;
ALTER TABLE roster_new RENAME TO roster;
