-- Forget the entities classified as no service, so that they are asked again.
DELETE FROM entity_service WHERE is_service = 0;
