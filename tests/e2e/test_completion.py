"""Recording completions and the history report."""
import json
import threading
import unittest

from harness import ENGINE, ServiceTestCase, engine_text

USERS = ("INSERT INTO users VALUES (1, 'Ann', '', 'user', 10), (2, 'Ben', '', 'user', 0);"
         "INSERT INTO activities VALUES (2, 'Run', 5), (3, 'Read', 2);")


def completion(uid, tid, time, points):
    return json.dumps({"uid": uid, "tid": tid, "time": time, "pointsGained": points})


class Completing(ServiceTestCase):
    def test_a_completion_is_stored_and_credited(self):
        service = self.start_service(sql=USERS)
        body = '{"pointsGained": 5, "time": "2023-05-01 18:30", "tid": 2, "uid": 1}'
        for _ in range(2):
            response = service.request("POST", "/completeTask", body)
            self.assertEqual(response.status, 200)
            self.assertEqual(response.body, b'{\n    "uid": 1,\n    "tid": 2,\n    "time": '
                                            b'"2023-05-01 18:30",\n    "pointsGained": 5\n}')
        self.assertEqual(service.query("SELECT * FROM history"),
                         [(1, 2, "2023-05-01 18:30", 5)] * 2)
        self.assertEqual(service.query("SELECT points FROM users WHERE uid=1"), [(20,)])

    def test_unchecked_values(self):
        service = self.start_service(sql=USERS)
        cases = [(completion(9, 2, "t", 5), [(10,), (0,)]),  # no such user: stored anyway
                 (completion(1, 2, "t", -3), [(7,), (0,)]),
                 ("{}", [(7,), (0,)])]
        for body, points in cases:
            with self.subTest(body=body):
                self.assertEqual(service.request("POST", "/completeTask", body).status, 200)
                self.assertEqual(service.query("SELECT points FROM users ORDER BY uid"), points)
        self.assertEqual(service.query("SELECT * FROM history")[-1], (0, 0, "", 0))

    def test_failures_answer_304_and_leave_nothing(self):
        cases = [("bad body", USERS, '{"uid": "1"}', 400),
                 ("no history table", USERS + "DROP TABLE history;", completion(1, 2, "t", 5), 304),
                 ("no users table", "DROP TABLE users;", completion(1, 2, "t", 5), 304)]
        for name, sql, body, status in cases:
            with self.subTest(case=name):
                service = self.start_service(sql=sql)
                response = service.request("POST", "/completeTask", body)
                self.assertEqual((response.status, response.body), (status, response.body))
                if status == 304:
                    self.assertEqual(response.body, b"")
                    self.assertIsNone(response.header("Content-Type"))
                tables = service.tables()
                if "history" in tables:
                    self.assertEqual(service.query("SELECT count(*) FROM history"), [(0,)])
                if "users" in tables:
                    self.assertEqual(service.query("SELECT sum(points) FROM users"), [(10,)])

    def test_database_locked_past_the_busy_timeout_answers_304_and_leaves_nothing(self):
        service = self.start_service(sql=USERS)
        with service.write_lock():
            response = service.request("POST", "/completeTask", completion(1, 2, "t", 5))
        self.assertEqual(response.status, 304)
        self.assertEqual(service.query("SELECT count(*) FROM history"), [(0,)])
        self.assertEqual(service.query("SELECT points FROM users WHERE uid=1"), [(10,)])

    def test_concurrent_completions_keep_exact_books(self):
        for wal in (True, False):
            with self.subTest(wal=wal):
                self.check_concurrent_completions(self.start_service(sql=USERS, wal=wal))

    def check_concurrent_completions(self, service):
        clients, per_client = 100, 20  # 2,000 completions, 100 at a time
        statuses = []
        lock = threading.Lock()

        def client(n):
            for i in range(per_client):
                response = service.request("POST", "/completeTask",
                                           completion(1, 2, "%d-%d" % (n, i), n % 5 + 1))
                with lock:
                    statuses.append((response.status, n % 5 + 1, response.body))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ok = [(points, body) for status, points, body in statuses if status == 200]
        self.assertEqual(len(statuses), clients * per_client)
        self.assertTrue(ok)
        self.assertTrue(all(status in (200, 304) for status, _, _ in statuses))
        self.assertTrue(all(body == b"" for status, _, body in statuses if status == 304))
        self.assertEqual(service.query("SELECT count(*) FROM history"), [(len(ok),)])
        self.assertEqual(service.query("SELECT points FROM users WHERE uid=1"),
                         [(10 + sum(points for points, _ in ok),)])
        self.assertEqual(service.query("SELECT sum(pointsGained) FROM history"),
                         [(sum(points for points, _ in ok),)])

    def test_a_credit_past_the_integer_range_answers_304_and_leaves_the_account_readable(self):
        service = self.start_service(
            sql="INSERT INTO users VALUES (1, 'Ann', 'pw', 'user', 9223372036854775800);")
        response = service.request("POST", "/completeTask", completion(1, 1, "t", 100))
        self.assertEqual((response.status, response.body), (304, b""))
        self.assertEqual(service.query("SELECT points FROM users"), [(9223372036854775800,)])
        if ENGINE == "sqlite":  # typed columns cannot hold anything else
            self.assertEqual(service.query("SELECT typeof(points) FROM users"), [("integer",)])
        self.assertEqual(service.query("SELECT count(*) FROM history"), [(0,)])
        self.assertEqual(service.request("POST", "/login",
                                         '{"name": "Ann", "password": "pw"}').status, 200)
        self.assertEqual(service.request("POST", "/completeTask",
                                         completion(1, 1, "t", 7)).status, 200)
        self.assertEqual(service.query("SELECT points FROM users"), [(9223372036854775807,)])


class History(ServiceTestCase):
    def test_names_resolved_with_catalogue_points(self):
        service = self.start_service(
            sql=USERS + "INSERT INTO history VALUES (1, 2, '2023-05-01 18:30', 5),"
                        " (1, 2, '2023-05-02 07:00', 99), (2, 3, '', 2);")
        response = service.request("GET", "/getHistory")
        self.assertEqual(response.status, 200)
        self.assertTrue(response.body.startswith(
            b'{\n    "history": [\n        {\n            "user": "Ann",\n            "task": '
            b'"Run",\n'), response.body)
        self.assertEqual(json.loads(response.body), {"history": [
            {"user": "Ann", "task": "Run", "time": "2023-05-01 18:30", "pointsGained": 5},
            {"user": "Ann", "task": "Run", "time": "2023-05-02 07:00", "pointsGained": 5},
            {"user": "Ben", "task": "Read", "time": "", "pointsGained": 2}]})

    def test_empty_and_unreadable_history(self):
        two = "INSERT INTO history VALUES (1, 2, 'a', 5), (2, 3, 'b', 2);"
        # A bigint column cannot hold the text 'x' on PostgreSQL; NULL fails the read as well.
        unreadable = engine_text(sqlite="'x'", postgresql="NULL")
        cases = [("", 200, b'{\n    "history": null\n}'),
                 ("INSERT INTO history VALUES (1, 2, 'a', NULL);", 404, b"null"),
                 (two + "INSERT INTO history VALUES (1, 2, 'c', %s);" % unreadable, 404,
                  b'[\n    {\n        "uid": 1,\n        "tid": 2,\n        "time": "a",\n'
                  b'        "pointsGained": 5\n    },\n    {\n        "uid": 2,\n        "tid": 3,'
                  b'\n        "time": "b",\n        "pointsGained": 2\n    }\n]')]
        for sql, status, body in cases:
            with self.subTest(sql=sql):
                service = self.start_service(sql=USERS + sql)
                response = service.request("GET", "/getHistory")
                self.assertEqual((response.status, response.body), (status, body))

    def test_unresolvable_rows_answer_500_with_a_report(self):
        cases = [("missing user", "INSERT INTO history VALUES (1, 2, 'a', 5), (9, 2, 'b', 5);",
                  b"sql: no rows in result set"),
                 ("missing activity", "INSERT INTO history VALUES (1, 7, 'a', 5);",
                  b"sql: no rows in result set"),
                 ("unreadable activity", "INSERT INTO activities VALUES (4, 'Nul', NULL);"
                  "INSERT INTO history VALUES (1, 4, 'a', 5);",
                  b'sql: Scan error on column index 2, name "points": converting NULL to int is'
                  b' unsupported')]
        for name, sql, text in cases:
            with self.subTest(case=name):
                service = self.start_service(sql=USERS + sql)
                response = service.request("GET", "/getHistory")
                self.assertEqual((response.status, response.body), (500, b""))
                err = service.wait_output(lambda d: text in d, stream="stderr")
                self.assertIn(text, err)

    def test_datetime_column_reads_as_a_point_in_time(self):
        # SQLite keeps the text as written, offset and all; PostgreSQL keeps the instant, shown
        # in UTC, and refuses a text that is no time at all.
        declared, times = engine_text(
            sqlite=("DATETIME", [("2023-05-01 10:00:00", "2023-05-01T10:00:00Z"),
                                 ("2023-05-01 10:00:00+02:00", "2023-05-01T10:00:00+02:00"),
                                 ("soon", "0001-01-01T00:00:00Z")]),
            postgresql=("timestamptz", [("2023-05-01 10:00:00", "2023-05-01T10:00:00Z"),
                                        ("2023-05-01 10:00:00+02:00", "2023-05-01T08:00:00Z"),
                                        ("2023-05-01 10:00:00.25-03:30",
                                         "2023-05-01T13:30:00.25Z")]))
        service = self.start_service(
            sql=USERS + "DROP TABLE history; CREATE TABLE history (uid INTEGER, taskid INTEGER,"
                        " time %s, pointsGained INTEGER);" % declared +
                        "INSERT INTO history VALUES " +
                        ", ".join("(1, 2, '%s', 5)" % stored for stored, _ in times) + ";")
        response = service.request("GET", "/getHistory")
        self.assertEqual([entry["time"] for entry in json.loads(response.body)["history"]],
                         [shown for _, shown in times])


if __name__ == "__main__":
    unittest.main()
