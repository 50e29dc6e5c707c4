CREATE TABLE data_usage_category (
    account TEXT NOT NULL,
    bucket_start INTEGER NOT NULL,
    transport TEXT NOT NULL,
    direction TEXT NOT NULL,
    category TEXT NOT NULL,
    bytes INTEGER NOT NULL DEFAULT 0,
    events INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, bucket_start, transport, direction, category)
);
CREATE INDEX idx_data_usage_category_account_bucket
    ON data_usage_category (account, bucket_start);

CREATE TABLE data_usage_peer (
    account TEXT NOT NULL,
    bucket_start INTEGER NOT NULL,
    peer_id TEXT NOT NULL,
    peer_kind TEXT NOT NULL,
    direction TEXT NOT NULL,
    bytes INTEGER NOT NULL DEFAULT 0,
    events INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account, bucket_start, peer_id, peer_kind, direction)
);
CREATE INDEX idx_data_usage_peer_account_bucket ON data_usage_peer (account, bucket_start);

INSERT INTO data_usage_category (account, bucket_start, transport, direction, category, bytes, events)
SELECT account, bucket_start, transport, direction, category, SUM(bytes), SUM(events)
FROM data_usage_hourly
GROUP BY account, bucket_start, transport, direction, category;

INSERT INTO data_usage_peer (account, bucket_start, peer_id, peer_kind, direction, bytes, events)
SELECT account, bucket_start, peer_id, peer_kind, direction, SUM(bytes), SUM(events)
FROM data_usage_hourly
GROUP BY account, bucket_start, peer_id, peer_kind, direction;
