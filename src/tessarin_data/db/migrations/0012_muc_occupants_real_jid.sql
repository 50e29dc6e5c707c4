ALTER TABLE muc_occupants ADD COLUMN real_jid TEXT;
