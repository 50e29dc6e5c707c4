-- The first schema. Every statement creates only what is missing, so a database that already
-- holds these tables is left as it is.

CREATE TABLE IF NOT EXISTS accounts (
    jid TEXT PRIMARY KEY NOT NULL,
    display_name TEXT NOT NULL DEFAULT '',
    sasl_mechanism TEXT NOT NULL DEFAULT 'SCRAM-SHA-1',
    autoconnect INTEGER NOT NULL DEFAULT 1,
    resource TEXT NOT NULL DEFAULT 'tessarin'
);

CREATE TABLE IF NOT EXISTS credentials (
    jid TEXT PRIMARY KEY NOT NULL,
    password_enc TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS roster (
    account TEXT NOT NULL DEFAULT '',
    jid TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    subscription TEXT NOT NULL DEFAULT 'none',
    ask INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, jid)
);

CREATE TABLE IF NOT EXISTS chats (
    id TEXT PRIMARY KEY NOT NULL,
    account TEXT NOT NULL DEFAULT '',
    name TEXT NOT NULL DEFAULT '',
    is_group INTEGER NOT NULL DEFAULT 0,
    joined INTEGER NOT NULL DEFAULT 0,
    autojoin INTEGER NOT NULL DEFAULT 0,
    muted INTEGER NOT NULL DEFAULT 0,
    unread_count INTEGER NOT NULL DEFAULT 0,
    last_message TEXT,
    last_ts INTEGER,
    last_message_type TEXT,
    room_nick TEXT,
    room_subject TEXT,
    draft TEXT,
    last_read_ts INTEGER NOT NULL DEFAULT 0,
    has_mention INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS messages (
    uid TEXT PRIMARY KEY NOT NULL,
    account TEXT NOT NULL DEFAULT '',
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
    is_from_archive INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_messages_chat_ts ON messages (chat_id, ts);
CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_stanza ON messages (stanza_id)
    WHERE stanza_id != '';
CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_origin ON messages (origin_id)
    WHERE origin_id != '';

CREATE TABLE IF NOT EXISTS mam_state (
    account TEXT NOT NULL,
    archive_jid TEXT NOT NULL,
    oldest_stanza_id TEXT NOT NULL DEFAULT '',
    latest_stanza_id TEXT NOT NULL DEFAULT '',
    complete_old INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, archive_jid)
);

CREATE TABLE IF NOT EXISTS bookmarks (
    account TEXT NOT NULL,
    room_jid TEXT NOT NULL,
    nick TEXT NOT NULL DEFAULT '',
    autojoin INTEGER NOT NULL DEFAULT 0,
    name TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (account, room_jid)
);

CREATE TABLE IF NOT EXISTS avatars (
    hash TEXT PRIMARY KEY NOT NULL,
    mime TEXT NOT NULL DEFAULT 'image/png',
    data BLOB NOT NULL
);

CREATE TABLE IF NOT EXISTS entity_avatar (
    account TEXT NOT NULL,
    jid TEXT NOT NULL,
    hash TEXT NOT NULL,
    PRIMARY KEY (account, jid)
);

CREATE TABLE IF NOT EXISTS disco_cache (
    entity TEXT NOT NULL,
    node TEXT NOT NULL DEFAULT '',
    features_json TEXT NOT NULL DEFAULT '[]',
    ver TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (entity, node)
);

CREATE TABLE IF NOT EXISTS sm_state (
    account TEXT PRIMARY KEY,
    previd TEXT NOT NULL,
    inbound_h INTEGER NOT NULL,
    location TEXT,
    muc_count INTEGER NOT NULL DEFAULT 0,
    saved_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS omemo_own (
    account TEXT NOT NULL,
    namespace TEXT NOT NULL,
    device_id INTEGER NOT NULL,
    identity_key_pair BLOB NOT NULL,
    registration_id INTEGER NOT NULL,
    PRIMARY KEY (account, namespace)
);

CREATE TABLE IF NOT EXISTS omemo_prekeys (
    account TEXT NOT NULL,
    namespace TEXT NOT NULL,
    prekey_id INTEGER NOT NULL,
    record BLOB NOT NULL,
    PRIMARY KEY (account, namespace, prekey_id)
);

CREATE TABLE IF NOT EXISTS omemo_signed_prekeys (
    account TEXT NOT NULL,
    namespace TEXT NOT NULL,
    signed_prekey_id INTEGER NOT NULL,
    record BLOB NOT NULL,
    PRIMARY KEY (account, namespace, signed_prekey_id)
);

CREATE TABLE IF NOT EXISTS omemo_sessions (
    account TEXT NOT NULL,
    namespace TEXT NOT NULL,
    contact_jid TEXT NOT NULL,
    device_id INTEGER NOT NULL,
    record BLOB NOT NULL,
    PRIMARY KEY (account, namespace, contact_jid, device_id)
);

CREATE TABLE IF NOT EXISTS omemo_identities (
    account TEXT NOT NULL,
    namespace TEXT NOT NULL,
    contact_jid TEXT NOT NULL,
    device_id INTEGER NOT NULL,
    identity_key BLOB NOT NULL,
    trust TEXT NOT NULL DEFAULT 'trusted',
    PRIMARY KEY (account, namespace, contact_jid, device_id)
);

CREATE TABLE IF NOT EXISTS omemo_devices (
    account TEXT NOT NULL,
    namespace TEXT NOT NULL,
    contact_jid TEXT NOT NULL,
    device_id INTEGER NOT NULL,
    label TEXT,
    active INTEGER NOT NULL DEFAULT 1,
    last_seen INTEGER,
    PRIMARY KEY (account, namespace, contact_jid, device_id)
);

CREATE TABLE IF NOT EXISTS omemo_bundles (
    account TEXT NOT NULL,
    namespace TEXT NOT NULL,
    contact_jid TEXT NOT NULL,
    device_id INTEGER NOT NULL,
    bundle BLOB NOT NULL,
    PRIMARY KEY (account, namespace, contact_jid, device_id)
);

CREATE TABLE IF NOT EXISTS chat_encryption (
    account TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    mode TEXT NOT NULL DEFAULT 'plaintext',
    PRIMARY KEY (account, chat_id)
);

CREATE TABLE IF NOT EXISTS blocked_jids (
    account TEXT NOT NULL,
    jid TEXT NOT NULL,
    PRIMARY KEY (account, jid)
);

CREATE TABLE IF NOT EXISTS migration_state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS push_raw_stanzas (
    account TEXT NOT NULL,
    uid TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    sender_name TEXT NOT NULL DEFAULT '',
    stanza_xml TEXT NOT NULL,
    created_at INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, uid)
);

CREATE TABLE IF NOT EXISTS message_reactions (
    account TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    sender TEXT NOT NULL,
    sender_name TEXT NOT NULL DEFAULT '',
    is_outgoing INTEGER NOT NULL DEFAULT 0,
    emojis_json TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (account, chat_id, target_id, sender)
);
CREATE INDEX IF NOT EXISTS idx_message_reactions_target
    ON message_reactions (account, chat_id, target_id);

CREATE TABLE IF NOT EXISTS mds_displayed (
    account TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    stanza_id TEXT NOT NULL,
    PRIMARY KEY (account, chat_id)
);

CREATE TABLE IF NOT EXISTS muc_members (
    account TEXT NOT NULL,
    room_jid TEXT NOT NULL,
    member_jid TEXT NOT NULL,
    PRIMARY KEY (account, room_jid, member_jid)
);
CREATE INDEX IF NOT EXISTS idx_muc_members_room ON muc_members (account, room_jid);

CREATE TABLE IF NOT EXISTS entity_caps (
    account TEXT NOT NULL,
    ver TEXT NOT NULL,
    feature TEXT NOT NULL,
    updated_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, ver, feature)
);

CREATE TABLE IF NOT EXISTS software_version (
    account TEXT NOT NULL,
    jid TEXT NOT NULL,
    resource TEXT NOT NULL,
    app_name TEXT NOT NULL,
    app_version TEXT NOT NULL,
    os TEXT,
    PRIMARY KEY (account, jid, resource)
);

CREATE TABLE IF NOT EXISTS contact_presence (
    account TEXT NOT NULL,
    jid TEXT NOT NULL,
    resource TEXT NOT NULL,
    status TEXT NOT NULL,
    client_name TEXT,
    updated_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, jid, resource)
);

CREATE TABLE IF NOT EXISTS muc_occupants (
    account TEXT NOT NULL,
    room_jid TEXT NOT NULL,
    nick TEXT NOT NULL,
    affiliation TEXT NOT NULL DEFAULT 'none',
    role TEXT NOT NULL DEFAULT 'none',
    PRIMARY KEY (account, room_jid, nick)
);
CREATE INDEX IF NOT EXISTS idx_muc_occupants_room ON muc_occupants (account, room_jid);

CREATE TABLE IF NOT EXISTS server_info (
    account TEXT NOT NULL,
    domain TEXT NOT NULL,
    friendly_name TEXT,
    software_name TEXT,
    software_version TEXT,
    software_os TEXT,
    abuse_json TEXT NOT NULL DEFAULT '[]',
    admin_json TEXT NOT NULL DEFAULT '[]',
    support_json TEXT NOT NULL DEFAULT '[]',
    security_json TEXT NOT NULL DEFAULT '[]',
    feedback_json TEXT NOT NULL DEFAULT '[]',
    updated_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, domain)
);

CREATE TABLE IF NOT EXISTS pinned_chats (
    account TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    PRIMARY KEY (account, chat_id)
);

CREATE TABLE IF NOT EXISTS app_state (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS push_gateways (
    domain TEXT PRIMARY KEY NOT NULL
);

CREATE TABLE IF NOT EXISTS push_muc_rooms (
    room_jid TEXT PRIMARY KEY NOT NULL,
    nick TEXT NOT NULL,
    last_confirmed_at INTEGER,
    last_ping_result TEXT,
    last_ping_at INTEGER
);

CREATE TABLE IF NOT EXISTS push_muc_rejoin_queue (
    room_jid TEXT PRIMARY KEY NOT NULL,
    nick TEXT NOT NULL
);
