ALTER TABLE omemo_contact_policy_state ADD COLUMN manually_verified INTEGER NOT NULL DEFAULT 0;
