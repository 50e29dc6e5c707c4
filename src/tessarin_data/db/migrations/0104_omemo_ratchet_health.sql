ALTER TABLE omemo_session_health DROP COLUMN unresponded_received;

CREATE TABLE omemo_ratchet_health (
    account TEXT NOT NULL,
    namespace TEXT NOT NULL,
    contact_jid TEXT NOT NULL,
    device_id INTEGER NOT NULL,
    ratchet_key BLOB NOT NULL CHECK (length(ratchet_key) = 32),
    seen_counter INTEGER NOT NULL,
    sent_counter INTEGER NOT NULL DEFAULT -1,
    PRIMARY KEY (account, namespace, contact_jid, device_id, ratchet_key),
    FOREIGN KEY (account, namespace, contact_jid, device_id)
        REFERENCES omemo_session_health (account, namespace, contact_jid, device_id)
        ON DELETE CASCADE
);

-- Signed prekeys stored so far count as made now, so that none is rotated away at once.
ALTER TABLE omemo_signed_prekeys ADD COLUMN created_ts INTEGER NOT NULL DEFAULT 0;
UPDATE omemo_signed_prekeys SET created_ts = unixepoch();
