CREATE TABLE resume_replay_buffer (
    account TEXT NOT NULL,
    seq INTEGER NOT NULL,
    stanza_xml TEXT NOT NULL,
    created_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, seq)
);
CREATE INDEX idx_resume_replay_buffer_created ON resume_replay_buffer (account, created_at);
