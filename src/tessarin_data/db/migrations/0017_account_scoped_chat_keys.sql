-- Chats and messages are keyed per account. Rows keep their rowid, which orders messages.
CREATE TABLE chats_new (
    id TEXT NOT NULL,
    account TEXT NOT NULL DEFAULT '',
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
    photo TEXT,
    room_title TEXT,
    muc_connected INTEGER NOT NULL DEFAULT 0,
    muc_syncing INTEGER NOT NULL DEFAULT 0,
    room_join_pending INTEGER NOT NULL DEFAULT 0,
    archive_syncing INTEGER NOT NULL DEFAULT 0,
    room_description TEXT,
    PRIMARY KEY (account, id)
);
INSERT INTO chats_new (
    rowid, id, account, name, is_group, muted, unread_count, last_message, last_ts,
    last_message_type, room_nick, room_subject, draft, last_read_ts, has_mention, closed, photo,
    room_title, muc_connected, muc_syncing, room_join_pending, archive_syncing, room_description)
SELECT
    rowid, id, account, name, is_group, muted, unread_count, last_message, last_ts,
    last_message_type, room_nick, room_subject, draft, last_read_ts, has_mention, closed, photo,
    room_title, muc_connected, muc_syncing, room_join_pending, archive_syncing, room_description
FROM chats;
DROP TABLE chats;
ALTER TABLE chats_new RENAME TO chats;

CREATE TABLE messages_new (
    uid TEXT NOT NULL,
    account TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    sender TEXT NOT NULL DEFAULT '',
    sender_name TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '',
    ts INTEGER NOT NULL DEFAULT 0,
    is_outgoing INTEGER NOT NULL DEFAULT 0,
    edited INTEGER NOT NULL DEFAULT 0,
    encryption_state TEXT NOT NULL DEFAULT 'plaintext',
    stanza_id TEXT NOT NULL DEFAULT '',
    origin_id TEXT NOT NULL DEFAULT '',
    reply_to_id TEXT NOT NULL DEFAULT '',
    reply_to_text TEXT NOT NULL DEFAULT '',
    send_status TEXT NOT NULL DEFAULT 'none',
    read_receipt TEXT NOT NULL DEFAULT 'none',
    media_url TEXT NOT NULL DEFAULT '',
    media_meta TEXT NOT NULL DEFAULT '{}',
    msg_type TEXT NOT NULL DEFAULT 'text',
    is_from_archive INTEGER NOT NULL DEFAULT 0,
    encryption_mode TEXT NOT NULL DEFAULT 'plaintext',
    PRIMARY KEY (account, uid)
);
INSERT INTO messages_new (
    rowid, uid, account, chat_id, sender, sender_name, body, ts, is_outgoing, edited,
    encryption_state, stanza_id, origin_id, reply_to_id, reply_to_text, send_status, read_receipt,
    media_url, media_meta, msg_type, is_from_archive, encryption_mode)
SELECT
    rowid, uid, account, chat_id, sender, sender_name, body, ts, is_outgoing, edited,
    encryption_state, stanza_id, origin_id, reply_to_id, reply_to_text, send_status, read_receipt,
    media_url, media_meta, msg_type, is_from_archive, encryption_mode
FROM messages;
DROP TABLE messages;
ALTER TABLE messages_new RENAME TO messages;
CREATE INDEX idx_messages_chat_ts ON messages (account, chat_id, ts);
CREATE UNIQUE INDEX idx_messages_stanza ON messages (account, stanza_id) WHERE stanza_id != '';
CREATE UNIQUE INDEX idx_messages_origin ON messages (account, origin_id) WHERE origin_id != '';

-- The push helper's tables become per account; their rows are not carried over.
DROP TABLE push_muc_rooms;
CREATE TABLE push_muc_rooms (
    account TEXT NOT NULL,
    room_jid TEXT NOT NULL,
    nick TEXT NOT NULL,
    last_confirmed_at INTEGER,
    last_ping_result TEXT,
    last_ping_at INTEGER,
    PRIMARY KEY (account, room_jid)
);

DROP TABLE push_muc_rejoin_queue;
CREATE TABLE push_muc_rejoin_queue (
    account TEXT NOT NULL,
    room_jid TEXT NOT NULL,
    nick TEXT NOT NULL,
    PRIMARY KEY (account, room_jid)
);
CREATE INDEX idx_push_muc_rejoin_queue_account_rowid ON push_muc_rejoin_queue (account);

DROP TABLE push_gateways;
CREATE TABLE push_gateways (
    account TEXT NOT NULL,
    domain TEXT NOT NULL,
    PRIMARY KEY (account, domain)
);
