CREATE TABLE omemo2_opt_out (
    account TEXT NOT NULL,
    contact_jid TEXT NOT NULL,
    reason TEXT NOT NULL,
    received_at INTEGER NOT NULL,
    confirmed_at INTEGER,
    PRIMARY KEY (account, contact_jid)
);
