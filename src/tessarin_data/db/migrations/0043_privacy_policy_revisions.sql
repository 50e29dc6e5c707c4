CREATE TABLE privacy_policy_revisions (
    version INTEGER PRIMARY KEY,
    note TEXT NOT NULL,
    acknowledged INTEGER NOT NULL DEFAULT 0
);
INSERT INTO privacy_policy_revisions (version, note, acknowledged)
VALUES (2, 'Disclosed on-device analytics (Analytics screen).', 0);
