CREATE TABLE omemo_session_health (
    account TEXT NOT NULL,
    namespace TEXT NOT NULL,
    contact_jid TEXT NOT NULL,
    device_id INTEGER NOT NULL,
    failure_count INTEGER NOT NULL DEFAULT 0,
    last_repair_ts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, namespace, contact_jid, device_id)
);
