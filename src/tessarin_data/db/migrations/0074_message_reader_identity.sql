-- A reader is one person: keyed by occupant id when known, else by a reader id normalised by
-- the kind of chat. Rows that fall on the same key collapse into the first one.
CREATE TABLE message_readers_new (
    account TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    message_uid TEXT NOT NULL,
    reader_key TEXT NOT NULL,
    reader_id TEXT NOT NULL,
    reader_name TEXT NOT NULL DEFAULT '',
    occupant_id TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (account, chat_id, message_uid, reader_key)
);
INSERT OR IGNORE INTO message_readers_new (
    account, chat_id, message_uid, reader_key, reader_id, reader_name, occupant_id)
SELECT account, chat_id, message_uid,
       CASE WHEN occupant_id != '' THEN occupant_id ELSE normalized_id END,
       normalized_id, reader_name, occupant_id
FROM (
    SELECT r.rowid AS old_rowid, r.account, r.chat_id, r.message_uid, r.reader_name, r.occupant_id,
           CASE
               WHEN instr(r.chat_id, '/') > 0 THEN r.reader_id
               WHEN NOT EXISTS (
                   SELECT 1 FROM chats c
                   WHERE c.account = r.account AND c.id = r.chat_id AND c.is_group = 1)
                   THEN CASE WHEN instr(r.reader_id, '/') > 0
                             THEN substr(r.reader_id, 1, instr(r.reader_id, '/') - 1)
                             ELSE r.reader_id END
               WHEN substr(r.reader_id, 1, length(r.chat_id) + 1) = r.chat_id || '/'
                   THEN r.reader_id
               ELSE r.chat_id || '/' || r.reader_id
           END AS normalized_id
    FROM message_readers r
)
ORDER BY old_rowid;
DROP TABLE message_readers;
ALTER TABLE message_readers_new RENAME TO message_readers;
CREATE INDEX idx_message_readers_message ON message_readers (account, chat_id, message_uid);
