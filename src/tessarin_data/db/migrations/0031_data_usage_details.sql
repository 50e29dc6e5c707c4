-- Hourly usage is split further by operation and peer; older rows are unclassified.
CREATE TABLE data_usage_hourly_new (
    account TEXT NOT NULL,
    bucket_start INTEGER NOT NULL,
    transport TEXT NOT NULL,
    direction TEXT NOT NULL,
    category TEXT NOT NULL,
    operation TEXT NOT NULL,
    peer_id TEXT NOT NULL,
    peer_kind TEXT NOT NULL,
    bytes INTEGER NOT NULL DEFAULT 0,
    events INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (
        account, bucket_start, transport, direction, category, operation, peer_id, peer_kind)
);
INSERT INTO data_usage_hourly_new (
    account, bucket_start, transport, direction, category, operation, peer_id, peer_kind,
    bytes, events)
SELECT account, bucket_start, transport, direction, category, 'unclassified', '', 'unattributed',
       bytes, events
FROM data_usage_hourly;
DROP TABLE data_usage_hourly;
ALTER TABLE data_usage_hourly_new RENAME TO data_usage_hourly;
CREATE INDEX idx_data_usage_hourly_account_bucket ON data_usage_hourly (account, bucket_start);
CREATE INDEX idx_data_usage_hourly_drilldown
    ON data_usage_hourly (account, category, operation, bucket_start);
