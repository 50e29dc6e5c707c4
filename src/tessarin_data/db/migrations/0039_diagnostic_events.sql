CREATE TABLE diagnostic_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account TEXT NOT NULL,
    occurred_at INTEGER NOT NULL,
    category TEXT NOT NULL,
    event TEXT NOT NULL,
    reason TEXT
);
CREATE INDEX idx_diagnostic_events_account_time ON diagnostic_events (account, occurred_at);
