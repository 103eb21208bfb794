-- The tables the service reads and writes. It never creates or alters them.
CREATE TABLE users (uid INTEGER, name TEXT, password TEXT, role TEXT, points INTEGER);
CREATE TABLE activities (taskId INTEGER PRIMARY KEY, name TEXT, points INTEGER);
CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);
-- The history report and every completion look accounts up by uid, a sign-in by name.
CREATE INDEX usersByUid ON users (uid);
CREATE INDEX usersByName ON users (name);
