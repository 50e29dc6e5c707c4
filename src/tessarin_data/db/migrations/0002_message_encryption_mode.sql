ALTER TABLE messages ADD COLUMN encryption_mode TEXT NOT NULL DEFAULT 'plaintext';

-- Encrypted and undecryptable messages take their chat's OMEMO version, legacy when unknown.
UPDATE messages
SET encryption_mode = COALESCE(
    (SELECT ce.mode FROM chat_encryption ce
     WHERE ce.account = messages.account
       AND ce.chat_id = messages.chat_id
       AND ce.mode IN ('omemo2', 'omemo_legacy')),
    'omemo_legacy')
WHERE encryption_state IN ('Encrypted', 'DecryptionError');
