INSERT INTO privacy_policy_revisions (version, note, acknowledged, platform)
VALUES
    (4, 'Rewrote the policy for clarity, corrected what the push service holds and logs, and disclosed per-account abuse detection.', 0, 'sailfish'),
    (5, 'Rewrote the policy for clarity, corrected what the push service holds and logs, and disclosed per-account abuse detection.', 0, 'ubuntu-touch');
