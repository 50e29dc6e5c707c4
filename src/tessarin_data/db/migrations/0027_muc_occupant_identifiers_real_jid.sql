ALTER TABLE muc_occupant_identifiers ADD COLUMN real_jid TEXT;
