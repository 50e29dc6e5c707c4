ALTER TABLE sm_state ADD COLUMN max_resume_secs INTEGER;
