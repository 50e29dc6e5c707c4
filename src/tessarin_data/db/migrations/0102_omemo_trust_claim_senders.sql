-- Claims are kept per sending account; the ones stored so far came from the own account.
CREATE TABLE omemo_pending_trust_claims_new (
    account TEXT NOT NULL,
    sender_jid TEXT NOT NULL,
    sender_device_id INTEGER NOT NULL,
    subject_jid TEXT NOT NULL,
    subject_namespace TEXT NOT NULL,
    identity_key BLOB NOT NULL,
    claim TEXT NOT NULL CHECK (claim IN ('trust', 'distrust')),
    received_at INTEGER NOT NULL,
    PRIMARY KEY (
        account, sender_jid, sender_device_id, subject_jid, subject_namespace, identity_key)
);
INSERT INTO omemo_pending_trust_claims_new (
    rowid, account, sender_jid, sender_device_id, subject_jid, subject_namespace, identity_key,
    claim, received_at)
SELECT rowid, account, account, sender_device_id, subject_jid, subject_namespace, identity_key,
       claim, received_at
FROM omemo_pending_trust_claims;
DROP TABLE omemo_pending_trust_claims;
ALTER TABLE omemo_pending_trust_claims_new RENAME TO omemo_pending_trust_claims;
CREATE INDEX omemo_pending_trust_claims_subject_idx
    ON omemo_pending_trust_claims (account, subject_jid, identity_key);

ALTER TABLE omemo_identities ADD COLUMN trust_source TEXT NOT NULL DEFAULT 'manual';
