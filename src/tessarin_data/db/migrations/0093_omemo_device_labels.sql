ALTER TABLE omemo_devices ADD COLUMN label_raw TEXT;
ALTER TABLE omemo_devices ADD COLUMN label_sig TEXT;
