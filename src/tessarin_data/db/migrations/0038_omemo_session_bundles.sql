CREATE TABLE omemo_session_bundles (
    account TEXT NOT NULL,
    namespace TEXT NOT NULL,
    contact_jid TEXT NOT NULL,
    device_id INTEGER NOT NULL,
    identity_key BLOB NOT NULL,
    signed_prekey_id INTEGER NOT NULL,
    signed_prekey_public BLOB NOT NULL,
    PRIMARY KEY (account, namespace, contact_jid, device_id)
);
