ALTER TABLE omemo_devices ADD COLUMN first_seen INTEGER NOT NULL DEFAULT 0;
UPDATE omemo_devices
SET first_seen = CASE WHEN last_seen IS NOT NULL AND last_seen != 0 THEN last_seen ELSE 0 END;
UPDATE omemo_devices SET last_seen = 0 WHERE last_seen IS NULL;

-- Identities trusted so far were trusted without the user's review.
UPDATE omemo_identities SET trust = 'automatically_trusted' WHERE trust = 'trusted';

CREATE TABLE omemo_contact_trust_overrides (
    account TEXT NOT NULL,
    contact_jid TEXT NOT NULL,
    mode TEXT NOT NULL CHECK (mode IN ('default', 'strict')),
    PRIMARY KEY (account, contact_jid)
);

CREATE TABLE omemo_contact_policy_state (
    account TEXT NOT NULL,
    contact_jid TEXT NOT NULL,
    last_effective_mode TEXT NOT NULL DEFAULT 'default'
        CHECK (last_effective_mode IN ('default', 'strict')),
    strict_baseline_established INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, contact_jid)
);
