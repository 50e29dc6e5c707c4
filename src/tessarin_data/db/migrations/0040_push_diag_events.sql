CREATE TABLE push_diag_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account TEXT NOT NULL,
    occurred_at INTEGER NOT NULL,
    event TEXT NOT NULL,
    reason TEXT
);
CREATE INDEX idx_push_diag_events_account ON push_diag_events (account, id);
