ALTER TABLE mam_verify_queue ADD COLUMN resume_after_id TEXT NOT NULL DEFAULT '';
