CREATE TABLE omemo_trust_notice_batches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account TEXT NOT NULL,
    namespace TEXT NOT NULL,
    contact_jid TEXT NOT NULL,
    effective_mode TEXT NOT NULL CHECK (effective_mode IN ('default', 'strict')),
    created_at INTEGER NOT NULL,
    acknowledged_at INTEGER
);
CREATE INDEX omemo_trust_notice_pending_idx
    ON omemo_trust_notice_batches (account, acknowledged_at, id);

CREATE TABLE omemo_trust_notice_identities (
    account TEXT NOT NULL,
    namespace TEXT NOT NULL,
    contact_jid TEXT NOT NULL,
    device_id INTEGER NOT NULL,
    identity_key BLOB NOT NULL,
    batch_id INTEGER NOT NULL REFERENCES omemo_trust_notice_batches (id) ON DELETE CASCADE,
    PRIMARY KEY (account, namespace, contact_jid, device_id, identity_key)
);

-- The identities known so far are recorded as already announced, so that none of them is
-- announced as new: one acknowledged batch per contact and namespace.
INSERT INTO omemo_trust_notice_batches (
    account, namespace, contact_jid, effective_mode, created_at, acknowledged_at)
SELECT DISTINCT i.account, i.namespace, i.contact_jid, 'default', unixepoch(), unixepoch()
FROM omemo_identities i
JOIN omemo_devices d
  ON d.account = i.account AND d.namespace = i.namespace
 AND d.contact_jid = i.contact_jid AND d.device_id = i.device_id
WHERE d.active = 1 AND i.trust IN ('needs_review', 'automatically_trusted');

INSERT INTO omemo_trust_notice_identities (
    account, namespace, contact_jid, device_id, identity_key, batch_id)
SELECT i.account, i.namespace, i.contact_jid, i.device_id, i.identity_key, b.id
FROM omemo_identities i
JOIN omemo_devices d
  ON d.account = i.account AND d.namespace = i.namespace
 AND d.contact_jid = i.contact_jid AND d.device_id = i.device_id
JOIN omemo_trust_notice_batches b
  ON b.account = i.account AND b.namespace = i.namespace AND b.contact_jid = i.contact_jid
WHERE d.active = 1 AND i.trust IN ('needs_review', 'automatically_trusted');
