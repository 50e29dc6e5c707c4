-- Private messages with a room occupant are always sent in the clear.
DELETE FROM chat_encryption WHERE instr(chat_id, '/') > 0;
