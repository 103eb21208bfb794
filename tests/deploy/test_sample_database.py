"""scripts/run's sample database: made when absent or holding none of the three tables, and
never touched once it has any of them."""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "e2e"))
from harness import ROOT, SCHEMA, Service  # noqa: E402


def make_sample_database(path):
    return subprocess.run(
        ["bash", "-c", 'source "$1/scripts/common.sh" && make_sample_database "$2"', "_", ROOT,
         path], capture_output=True, text=True)


def snapshot(path):
    with open(path, "rb") as f:
        return f.read()


class SampleDatabase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tally-sample-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.file = os.path.join(self.dir, "data.db")

    def sample_users(self):
        connection = sqlite3.connect(self.file)
        try:
            return [row[0] for row in connection.execute("SELECT name FROM users ORDER BY uid")]
        finally:
            connection.close()

    def run_sql(self, sql):
        connection = sqlite3.connect(self.file)
        connection.executescript(sql)
        connection.close()

    def test_made_when_absent_or_without_the_tables(self):
        cases = [("absent", None), ("an empty file", ""),
                 ("another table only", "CREATE TABLE notes (text TEXT);")]
        for name, sql in cases:
            with self.subTest(case=name):
                for leftover in [self.file, self.file + "-wal", self.file + "-shm"]:
                    if os.path.exists(leftover):
                        os.remove(leftover)
                if sql is not None:
                    open(self.file, "w").close()
                    self.run_sql(sql)
                result = make_sample_database(self.file)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(self.sample_users(), ["ann", "ben", "cora"])
                connection = sqlite3.connect(self.file)
                self.assertEqual(connection.execute("PRAGMA journal_mode").fetchone()[0], "wal")
                connection.close()

    def test_made_after_the_service_created_an_empty_file(self):
        # The trap: started without a database, the service creates an empty data.db.
        service = Service(sql=False)
        self.addCleanup(service.stop)
        service.start()
        service.request("GET", "/getTasks")
        service.process.kill()
        service.process.wait()
        self.file = service.db_path
        self.assertTrue(os.path.exists(self.file))
        result = make_sample_database(self.file)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(self.sample_users(), ["ann", "ben", "cora"])

    def test_a_database_with_any_of_the_tables_is_left_alone(self):
        with open(SCHEMA) as f:
            schema = f.read()
        cases = [("the schema without rows", schema),
                 ("users alone", "CREATE TABLE users (uid INTEGER PRIMARY KEY, name TEXT);"
                                 "INSERT INTO users VALUES (7, 'zoe');"),
                 ("a table named in capitals", "CREATE TABLE USERS (uid INTEGER, name TEXT);"
                                               "INSERT INTO USERS VALUES (7, 'zoe');"),
                 ("a view", "CREATE TABLE people (name TEXT); INSERT INTO people VALUES ('zoe');"
                            "CREATE VIEW History AS SELECT name FROM people;")]
        for name, sql in cases:
            with self.subTest(case=name):
                if os.path.exists(self.file):
                    os.remove(self.file)
                self.run_sql(sql)
                before = snapshot(self.file)
                result = make_sample_database(self.file)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(snapshot(self.file), before)

    def test_a_load_that_fails_half_way_leaves_the_file_as_it_was(self):
        # The schema's tables go in, then its index name is taken: nothing may stay.
        self.run_sql("CREATE TABLE notes (text TEXT); CREATE INDEX usersByUid ON notes (text);")
        before = snapshot(self.file)
        result = make_sample_database(self.file)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("left as it was", result.stderr)
        self.assertEqual(snapshot(self.file), before)

    def test_a_file_that_is_no_database_is_left_alone_and_reported(self):
        with open(self.file, "w") as f:
            f.write("not a database, but someone's file\n" * 40)
        before = snapshot(self.file)
        result = make_sample_database(self.file)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("left as it is", result.stderr)
        self.assertEqual(snapshot(self.file), before)


if __name__ == "__main__":
    unittest.main()
