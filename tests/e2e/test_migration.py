"""scripts/sqlite-to-postgresql: the service answers the same on the copy as on the file, a used
database with awkward texts and figures arrives exactly, and a copy that cannot be made exactly
leaves nothing behind."""
import os
import sqlite3
import stat
import subprocess
import tempfile
import unittest

from harness import CLUSTER, POSTGRESQL_SCHEMA, ROOT, Service, ServiceTestCase, read_text
from postgresql import SECRET_USER

SCRIPT = os.path.join(ROOT, "scripts", "sqlite-to-postgresql")
SAMPLE = os.path.join(ROOT, "database", "sample.sql")
SCHEMA = os.path.join(ROOT, "database", "schema.sql")
# A few completions and texts that the copy must carry exactly: quotes, commas, a newline, ""
# and NULL.
EXTRA = ("INSERT INTO history VALUES (1, 1, '2026-12-20 18:30', 5), (2, 3, '', 3),"
         " (1, 2, NULL, 2);"
         "INSERT INTO activities (name, points) VALUES ('Say \"hi\", then\nleave', 1);")
BIGGEST = 2 ** 63 - 1
# Texts that a line-based copy mistakes for its own syntax, and figures that floating point
# rounds or a 64-bit sum overflows.
USED = ("INSERT INTO users VALUES (1, 'Ann', 'a\\.\n\\.\nb', 'user', %(big)d),"
        " (2, 'Tab\there\r\nCR', '\\N', 'user', %(big)d), (3, 'Zoë ✓', '', 'user', NULL);"
        "INSERT INTO activities VALUES (0, 'Zero', 1), (7, '\\', 2), (-3, 'Below', 4);"
        "INSERT INTO history VALUES (1, 0, '\\.', 9007199254740992), (2, 7, 'x\\ty', 1),"
        " (3, -3, NULL, NULL);" % {"big": BIGGEST})
TABLES = {"users": "uid, name, password, role, points", "activities": "taskId, name, points",
          "history": "uid, taskid, time, pointsGained"}


def sqlite_file(directory, sql):
    path = os.path.join(directory, "data.db")
    connection = sqlite3.connect(path)
    with open(SCHEMA) as schema:
        connection.executescript(schema.read() + sql)
    connection.close()
    return path


def copy(source, url, env=None):
    return subprocess.run([SCRIPT, source, url], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env)


@unittest.skipIf(CLUSTER is None, "needs the PostgreSQL cluster")
class Copy(ServiceTestCase):
    def database(self, name, options=""):
        database = "%s_%d" % (name, os.getpid())
        CLUSTER.psql("CREATE DATABASE %s %s;" % (database, options))
        self.addCleanup(CLUSTER.psql, "DROP DATABASE %s WITH (FORCE);" % database)
        return database

    def directory(self):
        directory = tempfile.mkdtemp(prefix="tally-migration-")
        self.addCleanup(subprocess.run, ["rm", "-rf", directory])
        return directory

    def test_the_copy_answers_as_the_file_does(self):
        on_file = self.start_service(sql=False)
        source = sqlite_file(os.path.join(on_file.dir, "database"), read_text(SAMPLE) + EXTRA)
        target = Service(sql=False)
        self.addCleanup(target.stop)
        target.database = "tally_copy_%d" % os.getpid()
        CLUSTER.psql("CREATE DATABASE %s;" % target.database)
        target.env["TALLY_DATABASE_URL"] = CLUSTER.url(target.database)
        copied = copy(source, CLUSTER.url(target.database))
        self.assertEqual(copied.returncode, 0, copied.stderr)
        self.assertEqual(copied.stdout, b"users: 3 rows, 0 points\nactivities: 5 rows, 12 points\n"
                                        b"history: 3 rows, 10 points\n")
        target.start()
        requests = [("GET", "/getTasks", None), ("GET", "/getUserPoints", None),
                    ("GET", "/getHistory", None),
                    ("POST", "/login", '{"name": "ann", "password": "ann-pass"}'),
                    ("POST", "/login", '{"name": "cora", "password": "cora-pass"}'),
                    ("POST", "/addTask", '{"name": "Swim", "points": 4}'),
                    ("GET", "/getTasks", None)]
        for method, path, body in requests:
            with self.subTest(method=method, path=path, body=body):
                expected = on_file.request(method, path, body)
                answered = target.request(method, path, body)
                self.assertEqual((answered.status, answered.body),
                                 (expected.status, expected.body))

    def test_a_used_database_arrives_exactly_into_the_guides_schema(self):
        source = sqlite_file(self.directory(), USED)
        # The guide's order: the schema first, then the copy. A password user, whose password
        # must reach psql outside its command line.
        database = self.database("tally_used")
        CLUSTER.psql(read_text(POSTGRESQL_SCHEMA), database)
        bin_dir = self.directory()
        log = os.path.join(bin_dir, "arguments")
        wrapper = os.path.join(bin_dir, "psql")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$@" >> %s\nexec /usr/bin/psql "$@"\n' % log)
        os.chmod(wrapper, stat.S_IRWXU)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        copied = copy(source, CLUSTER.url(database, SECRET_USER, "correct%20horse"), env)
        self.assertEqual(copied.returncode, 0, copied.stderr)
        self.assertEqual(copied.stdout, b"users: 3 rows, %d points\nactivities: 3 rows, 7 points\n"
                                        b"history: 3 rows, 9007199254740993 points\n"
                         % (2 * BIGGEST))
        with open(log, "rb") as f:
            arguments = f.read()
        self.assertIn(b"127.0.0.1", arguments)
        self.assertNotIn(b"horse", arguments)
        connection = sqlite3.connect(source)
        for table, columns in TABLES.items():
            with self.subTest(table=table):
                expected = connection.execute("SELECT %s FROM %s" % (columns, table)).fetchall()
                self.assertEqual(CLUSTER.rows("SELECT %s FROM %s" % (columns, table), database),
                                 expected)
        connection.close()
        # The sequence goes on after the largest copied id.
        CLUSTER.psql("INSERT INTO activities (name, points) VALUES ('Next', 1);", database)
        self.assertEqual(CLUSTER.rows("SELECT max(taskId) FROM activities", database), [(8,)])

    def test_a_copy_that_cannot_be_exact_leaves_nothing(self):
        directory = self.directory()
        rows_there = self.database("tally_full")
        CLUSTER.psql(read_text(POSTGRESQL_SCHEMA) + "INSERT INTO users VALUES (9, 'x', '', 'user',"
                     " 0);", rows_there)
        cases = [("a text in a number column", "INSERT INTO history VALUES (1, 1, 't', 'many');",
                  "", b'invalid input syntax for type bigint: "many"'),
                 ("a NUL character", "INSERT INTO users VALUES (1, CAST(X'610062' AS TEXT), '',"
                  " 'user', 0);", "", b"users, row 1: a text holds a NUL character, which"
                  b" PostgreSQL cannot store\n"),
                 ("a LATIN1 target", "INSERT INTO users VALUES (1, 'Zoë', '', 'user', 0);",
                  "TEMPLATE template0 ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C'",
                  b"the target database's encoding is LATIN1, not UTF8"),
                 ("a target with rows", "", None,
                  b"the target already holds rows in users, activities or history")]
        for n, (name, sql, options, message) in enumerate(cases):
            with self.subTest(case=name):
                os.mkdir(os.path.join(directory, str(n)))
                source = sqlite_file(os.path.join(directory, str(n)), sql)
                database = rows_there if options is None else self.database(
                    "tally_failed_%d" % n, options)
                before = CLUSTER.rows("SELECT count(*) FROM pg_tables WHERE schemaname ="
                                      " 'public'", database)
                copied = copy(source, CLUSTER.url(database))
                self.assertEqual((copied.returncode, copied.stdout), (1, b""))
                self.assertTrue(copied.stderr.startswith(b"sqlite-to-postgresql: "),
                                copied.stderr)
                self.assertIn(message, copied.stderr)
                self.assertEqual(CLUSTER.rows("SELECT count(*) FROM pg_tables WHERE schemaname ="
                                              " 'public'", database), before)
        self.assertEqual(CLUSTER.rows("SELECT uid FROM users", rows_there), [(9,)])


if __name__ == "__main__":
    unittest.main()
