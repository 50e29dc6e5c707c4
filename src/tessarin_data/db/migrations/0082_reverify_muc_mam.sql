-- Room archives are verified again.
UPDATE mam_state
SET window_complete = 0
WHERE EXISTS (
    SELECT 1 FROM chats c
    WHERE c.account = mam_state.account AND c.id = mam_state.archive_jid AND c.is_group = 1);
