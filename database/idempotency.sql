-- For TALLY_IDEMPOTENCY=on: the answer each completion with an Idempotency-Key was given, so
-- that a retry with the same key answers it again instead of crediting twice. The service
-- reads, adds and forgets rows (after 24 hours) but never creates the table: load this file
-- into database/data.db once, after schema.sql.
CREATE TABLE completionKeys (
  requestKey TEXT PRIMARY KEY,  -- the header's value
  answer TEXT NOT NULL,         -- the JSON body that the completion was answered with
  created INTEGER NOT NULL      -- seconds since 1970-01-01 UTC
);
CREATE INDEX completionKeysByAge ON completionKeys (created);
