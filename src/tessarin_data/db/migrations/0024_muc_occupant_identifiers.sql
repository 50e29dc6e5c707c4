CREATE TABLE muc_occupant_identifiers (
    account TEXT NOT NULL,
    room_jid TEXT NOT NULL,
    occupant_id TEXT NOT NULL,
    nicks_json TEXT NOT NULL DEFAULT '[]',
    first_seen_at INTEGER NOT NULL DEFAULT 0,
    last_seen_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, room_jid, occupant_id)
);
CREATE INDEX idx_muc_occupant_identifiers_room ON muc_occupant_identifiers (account, room_jid);
