CREATE TABLE entity_service (
    account TEXT NOT NULL,
    entity TEXT NOT NULL,
    is_service INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, entity)
);
