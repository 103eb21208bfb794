"""scripts/sqlite-to-postgresql on the shipped sample database: the service answers the same
on the copy as on the file."""
import os
import sqlite3
import subprocess
import unittest

from harness import CLUSTER, ROOT, Service, ServiceTestCase

SCRIPT = os.path.join(ROOT, "scripts", "sqlite-to-postgresql")
SAMPLE = os.path.join(ROOT, "database", "sample.sql")
SCHEMA = os.path.join(ROOT, "database", "schema.sql")
# A few completions and texts that CSV must carry exactly: quotes, commas, a newline, "" and NULL.
EXTRA = ("INSERT INTO history VALUES (1, 1, '2026-12-20 18:30', 5), (2, 3, '', 3),"
         " (1, 2, NULL, 2);"
         "INSERT INTO activities (name, points) VALUES ('Say \"hi\", then\nleave', 1);")


@unittest.skipIf(CLUSTER is None, "needs the PostgreSQL cluster")
class Copy(ServiceTestCase):
    def sample_file(self, directory, sql):
        path = os.path.join(directory, "data.db")
        connection = sqlite3.connect(path)
        with open(SCHEMA) as schema, open(SAMPLE) as sample:
            connection.executescript(schema.read() + sample.read() + sql)
        connection.close()
        return path

    def copy(self, source, database):
        return subprocess.run([SCRIPT, source, CLUSTER.url(database)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)

    def test_the_copy_answers_as_the_file_does(self):
        on_file = self.start_service(sql=False)
        source = self.sample_file(os.path.join(on_file.dir, "database"), EXTRA)
        target = Service(sql=False)
        self.addCleanup(target.stop)
        target.database = "tally_copy_%d" % os.getpid()
        CLUSTER.psql("CREATE DATABASE %s;" % target.database)
        target.env["TALLY_DATABASE_URL"] = CLUSTER.url(target.database)
        copied = self.copy(source, target.database)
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

    def test_a_failed_copy_leaves_nothing(self):
        directory = self.start_service(sql=False).dir
        source = self.sample_file(os.path.join(directory, "database"),
                                  "INSERT INTO history VALUES (1, 1, 't', 'many');")
        database = "tally_failed_copy_%d" % os.getpid()
        CLUSTER.psql("CREATE DATABASE %s;" % database)
        self.addCleanup(CLUSTER.psql, "DROP DATABASE %s WITH (FORCE);" % database)
        copied = self.copy(source, database)
        self.assertEqual(copied.returncode, 1)
        self.assertIn(b'invalid input syntax for type bigint: "many"', copied.stderr)
        self.assertEqual(CLUSTER.rows("SELECT count(*) FROM pg_tables WHERE schemaname = "
                                      "'public'", database), [(0,)])


if __name__ == "__main__":
    unittest.main()
