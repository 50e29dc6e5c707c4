CREATE TABLE roster_versions (
    account TEXT PRIMARY KEY NOT NULL,
    version TEXT NOT NULL
);
