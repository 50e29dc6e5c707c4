ALTER TABLE contact_location ADD COLUMN encrypted INTEGER NOT NULL DEFAULT 0;
-- The account's own location is no contact location.
DELETE FROM contact_location WHERE jid = account;
