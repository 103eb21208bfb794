"""Idempotency keys on completions (TALLY_IDEMPOTENCY=on): a retry with the key of a completion
that was recorded answers it again and credits nothing; on either engine."""
import json
import threading
import time
import unittest

from harness import KEYS_SCHEMA, Service, ServiceTestCase, engine_text, read_text

USERS = ("INSERT INTO users VALUES (1, 'Ann', '', 'user', 10), (2, 'Ben', '', 'user', 0);"
         "INSERT INTO activities VALUES (2, 'Run', 5), (3, 'Read', 2);")
KEYS = {"TALLY_IDEMPOTENCY": "on"}


def completion(uid, time_, points):
    return json.dumps({"uid": uid, "tid": 2, "time": time_, "pointsGained": points})


def answer(uid, time_, points):
    return (b'{\n    "uid": %d,\n    "tid": 2,\n    "time": "%s",\n    "pointsGained": %d\n}'
            % (uid, time_.encode(), points))


class Keys(ServiceTestCase):
    def keyed_service(self, sql=""):
        return self.start_service(sql=USERS + read_text(KEYS_SCHEMA) + sql, env=KEYS)

    def books(self, service):
        return (service.query("SELECT points FROM users ORDER BY uid"),
                service.query("SELECT count(*) FROM history"))

    def post(self, service, body, key):
        return service.request("POST", "/completeTask", body, headers={"Idempotency-Key": key})

    def test_a_key_credits_once_and_answers_again(self):
        service = self.keyed_service()
        steps = [  # (body, key, status, answer, points of Ann, history rows)
            (completion(1, "a", 5), "k-1", 200, answer(1, "a", 5), 15, 1),
            (completion(1, "a", 5), "k-1", 200, answer(1, "a", 5), 15, 1),
            # The same completion in other words is the same completion.
            ('{"pointsGained": 5, "time": "a", "uid": 1, "tid": 2}', "k-1", 200,
             answer(1, "a", 5), 15, 1),
            (completion(1, "a", 6), "k-1", 422, None, 15, 1),
            (completion(1, "a", 5), "K-1", 200, answer(1, "a", 5), 20, 2),
            (completion(1, "b", 1), "~" * 255, 200, answer(1, "b", 1), 21, 3)]
        for body, key, status, expected, points, rows in steps:
            with self.subTest(body=body, key=key):
                response = self.post(service, body, key)
                self.assertEqual(response.status, status)
                if expected is not None:
                    self.assertEqual(response.body, expected)
                    self.assertEqual(response.header("Content-Type"),
                                     "application/json; charset=utf-8")
                self.assertEqual(self.books(service), ([(points,), (0,)], [(rows,)]))
        # Without the header, as without the setting: every completion is credited.
        for _ in range(2):
            self.assertEqual(service.request("POST", "/completeTask",
                                             completion(2, "c", 2)).status, 200)
        self.assertEqual(self.books(service), ([(21,), (4,)], [(5,)]))

    def test_an_unusable_key_is_refused_and_writes_nothing(self):
        service = self.keyed_service()
        body = completion(1, "a", 5)
        for key in ["", "a b", "x" * 256, "cl\u00e9", "tab\there"]:
            with self.subTest(key=key):
                response = self.post(service, body, key)
                self.assertEqual((response.status, response.body), (400, answer(1, "a", 5)))
        raw = (b"POST /completeTask HTTP/1.1\r\nHost: x\r\nIdempotency-Key: k\r\n"
               b"Idempotency-Key: k\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
               % (len(body), body.encode()))
        self.assertEqual(service.exchange(raw).status, 400)
        self.assertEqual(self.books(service), ([(10,), (0,)], [(0,)]))

    def test_concurrent_retries_of_one_key_credit_once(self):
        service = self.keyed_service()
        statuses = []
        start = threading.Barrier(16)

        def retry():
            start.wait()
            statuses.append(self.post(service, completion(1, "x", 3), "same").status)

        threads = [threading.Thread(target=retry) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(statuses, [200] * 16)
        self.assertEqual(self.books(service), ([(13,), (0,)], [(1,)]))

    def test_a_failed_completion_keeps_no_key_and_an_old_key_is_forgotten(self):
        old = int(time.time()) - 25 * 3600
        service = self.keyed_service("INSERT INTO completionKeys VALUES ('old', 'x', %d);"
                                     "ALTER TABLE history RENAME TO kept;" % old)
        self.assertEqual(self.post(service, completion(1, "a", 5), "k").status, 304)
        self.assertEqual(service.query("SELECT requestKey FROM completionKeys"), [("old",)])
        service.run_sql("ALTER TABLE kept RENAME TO history;")
        self.assertEqual(self.post(service, completion(1, "a", 5), "k").status, 200)
        self.assertEqual(service.query("SELECT requestKey FROM completionKeys"), [("k",)])
        self.assertEqual(self.post(service, completion(1, "b", 1), "old").status, 200)
        self.assertEqual(self.books(service), ([(16,), (0,)], [(2,)]))


class Setting(unittest.TestCase):
    def test_the_setting_is_on_off_or_refused(self):
        missing = engine_text(sqlite=b"no such table: completionKeys",
                              postgresql=b'relation "completionkeys" does not exist')
        cases = [("", b'"" is neither on nor off'), ("yes", b'"yes" is neither on nor off'),
                 ("on", b"needs the table completionKeys: " + missing)]
        for value, reason in cases:
            with self.subTest(value=value):
                service = Service(sql=USERS, env={"TALLY_IDEMPOTENCY": value})
                self.addCleanup(service.stop)
                self.assertEqual(service.run_to_exit(),
                                 (2, b"", b"tally: TALLY_IDEMPOTENCY: " + reason + b"\n"))
        service = Service(sql=USERS, env={"TALLY_IDEMPOTENCY": "off"})
        self.addCleanup(service.stop)
        service.start()
        for _ in range(2):
            response = service.request("POST", "/completeTask", completion(1, "a", 5),
                                       headers={"Idempotency-Key": "k"})
            self.assertEqual(response.status, 200)
        self.assertEqual(service.query("SELECT points FROM users WHERE uid = 1"), [(20,)])


if __name__ == "__main__":
    unittest.main()
