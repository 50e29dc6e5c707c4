ALTER TABLE omemo_own ADD COLUMN next_prekey_id INTEGER NOT NULL DEFAULT 1;
-- New prekeys continue after the highest one stored; an identity without any starts at 101.
UPDATE omemo_own
SET next_prekey_id = COALESCE(
    (SELECT MAX(p.prekey_id) + 1 FROM omemo_prekeys p
     WHERE p.account = omemo_own.account AND p.namespace = omemo_own.namespace),
    101);
