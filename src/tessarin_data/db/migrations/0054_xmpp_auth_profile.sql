CREATE TABLE xmpp_auth_profiles (
    account TEXT PRIMARY KEY NOT NULL,
    user_agent_id TEXT NOT NULL,
    fast_mechanism TEXT,
    fast_token_enc TEXT,
    fast_expires_at INTEGER,
    CHECK ((fast_mechanism IS NULL AND fast_token_enc IS NULL AND fast_expires_at IS NULL)
        OR (fast_mechanism IS NOT NULL AND fast_token_enc IS NOT NULL
            AND fast_expires_at IS NOT NULL))
);
