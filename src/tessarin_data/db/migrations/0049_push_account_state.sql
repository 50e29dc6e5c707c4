CREATE TABLE push_account_state (
    account TEXT PRIMARY KEY NOT NULL,
    cleanup_required INTEGER NOT NULL DEFAULT 0,
    xmpp_push_enabled INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL
);
