CREATE TABLE place_name_cache (
    grid_lat INTEGER NOT NULL,
    grid_lon INTEGER NOT NULL,
    source TEXT NOT NULL,
    label TEXT NOT NULL,
    fetched_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (grid_lat, grid_lon, source)
);
