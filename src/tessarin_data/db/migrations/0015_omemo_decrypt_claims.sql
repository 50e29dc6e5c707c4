CREATE TABLE omemo_decrypt_claims (
    account TEXT NOT NULL,
    namespace TEXT NOT NULL,
    msg_key TEXT NOT NULL,
    created_ts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, namespace, msg_key)
);
CREATE INDEX idx_omemo_claims_created ON omemo_decrypt_claims (created_ts);
