CREATE TABLE data_usage_hourly (
    account TEXT NOT NULL,
    bucket_start INTEGER NOT NULL,
    transport TEXT NOT NULL,
    direction TEXT NOT NULL,
    category TEXT NOT NULL,
    bytes INTEGER NOT NULL DEFAULT 0,
    events INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, bucket_start, transport, direction, category)
);
CREATE INDEX idx_data_usage_hourly_account_bucket ON data_usage_hourly (account, bucket_start);
