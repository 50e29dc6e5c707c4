CREATE TABLE omemo_pending_trust_claims (
    account TEXT NOT NULL,
    sender_device_id INTEGER NOT NULL,
    subject_jid TEXT NOT NULL,
    subject_namespace TEXT NOT NULL,
    identity_key BLOB NOT NULL,
    claim TEXT NOT NULL CHECK (claim IN ('trust', 'distrust')),
    received_at INTEGER NOT NULL,
    PRIMARY KEY (account, sender_device_id, subject_jid, subject_namespace, identity_key)
);
