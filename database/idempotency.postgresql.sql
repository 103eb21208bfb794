-- For TALLY_IDEMPOTENCY=on on PostgreSQL: the table of idempotency.sql. Load it once, after
-- schema.postgresql.sql (psql -d tally -f database/idempotency.postgresql.sql).
CREATE TABLE completionKeys (
  requestKey text PRIMARY KEY,  -- the header's value
  answer text NOT NULL,         -- the JSON body that the completion was answered with
  created bigint NOT NULL       -- seconds since 1970-01-01 UTC
);
CREATE INDEX completionKeysByAge ON completionKeys (created);
