DROP TABLE resume_replay_buffer;
