-- Forget every classification; the cache fills again at the next connection.
DELETE FROM entity_service;
