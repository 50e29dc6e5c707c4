CREATE TABLE contact_language (
    account TEXT NOT NULL,
    jid TEXT NOT NULL,
    pinned_lang TEXT NOT NULL DEFAULT '',
    vcard_langs TEXT NOT NULL DEFAULT '',
    vcard_fetched_at INTEGER NOT NULL DEFAULT 0,
    observed_lang TEXT NOT NULL DEFAULT '',
    observed_at INTEGER NOT NULL DEFAULT 0,
    auto_translate TEXT NOT NULL DEFAULT 'inherit',
    PRIMARY KEY (account, jid)
);
