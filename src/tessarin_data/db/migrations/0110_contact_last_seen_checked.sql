-- A check may find no time; the rows of the first layout are not carried over.
DROP TABLE contact_last_seen;
CREATE TABLE contact_last_seen (
    account TEXT NOT NULL,
    jid TEXT NOT NULL,
    last_seen_at INTEGER,
    checked_at INTEGER NOT NULL,
    PRIMARY KEY (account, jid)
);
