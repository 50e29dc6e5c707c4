ALTER TABLE privacy_policy_revisions ADD COLUMN platform TEXT;
INSERT INTO privacy_policy_revisions (version, note, acknowledged, platform)
VALUES (3, 'Disclosed that the push service sees the UnifiedPush endpoint host name.', 0,
        'sailfish');
