"""Signing in and the leaderboard."""
import json
import os
import re
import threading
import time
import unittest

from harness import Service, ServiceTestCase

# ann's password is stored as a yescrypt hash of "ann-pass" (made with build/tally-passwd).
ANN_HASH = "$y$j9T$V3yYtOegwysiVMIFNDvgL.$niZQe4hs0c.U01beJx.lRlNB3GQgXLGROB5d/BtnhI6"
ACCOUNTS = ("INSERT INTO users VALUES (1, 'ann', '%s', 'user', 7);"
            "INSERT INTO users VALUES (2, 'ben', 'plain', 'admin', 3);"
            "INSERT INTO users VALUES (3, 'eve', '', 'user', 0);"
            "INSERT INTO users VALUES (4, 'dup', 'first', 'user', 1);"
            "INSERT INTO users VALUES (5, 'dup', 'second', 'user', 2);"
            "INSERT INTO users VALUES (6, 'nul', NULL, 'user', 2);" % ANN_HASH)


DATE = re.compile(rb"\r\nDate: [^\r]*")
# bcrypt at cost 17: one check takes seconds of a core, longer than a login waits for its turn.
SLOW_HASH = "$2b$17$.kolHs4R5e11UbSVait4H.45VW3uQxTUxt7t9nCEAkNbuK3E6PHry"  # of "slow-pass"


def account(uid, name, role, points):
    return ('{\n    "uid": %d,\n    "name": "%s",\n    "password": "",\n    "role": "%s",\n'
            '    "points": %d\n}' % (uid, name, role, points)).encode()


def login_input(name):
    return ('{\n    "name": "%s",\n    "password": ""\n}' % name).encode()


class Login(ServiceTestCase):
    def test_outcomes(self):
        service = self.start_service(sql=ACCOUNTS)
        cases = [({"name": "ann", "password": "ann-pass"}, 200, account(1, "ann", "user", 7)),
                 ({"name": "ben", "password": "plain"}, 200, account(2, "ben", "admin", 3)),
                 ({"name": "eve"}, 200, account(3, "eve", "user", 0)),
                 ({"name": "dup", "password": "first"}, 200, account(4, "dup", "user", 1)),
                 ({"name": "ann", "password": "ANN-PASS"}, 404, login_input("ann")),
                 ({"name": "ben", "password": "plain "}, 404, login_input("ben")),
                 ({"name": "ben", "password": ""}, 404, login_input("ben")),
                 ({"name": "dup", "password": "second"}, 404, login_input("dup"))]
        for body, status, answer in cases:
            with self.subTest(body=body):
                response = service.request("POST", "/login", json.dumps(body))
                self.assertEqual((response.status, response.body), (status, answer))
        self.assertEqual(service.stderr(), b"", "a wrong password prints no report")

    def test_bad_body_answers_400_without_the_password(self):
        service = self.start_service(sql=ACCOUNTS)
        response = service.request("POST", "/login", '{"name": "ann", "password": 5}')
        self.assertEqual((response.status, response.body), (400, login_input("ann")))

    def test_unknown_name_and_unreadable_row_answer_404_with_a_failure_report(self):
        cases = [("nobody", b"sql: no rows in result set"),
                 ("nul", b'sql: Scan error on column index 2, name "password": converting NULL'
                         b' to string is unsupported')]
        for name, text in cases:
            with self.subTest(name=name):
                service = self.start_service(sql=ACCOUNTS, mode=None)
                response = service.request("POST", "/login",
                                           json.dumps({"name": name, "password": "x"}))
                self.assertEqual((response.status, response.body), (404, login_input(name)))
                out = service.wait_output(lambda d: b"[TALLY] " in d)
                self.assertIn(b"[TALLY-debug] [WARNING] Headers were already written. Wanted to "
                              b"override status code 404 with 500\n", out)
                self.assertRegex(out, rb"\n\[TALLY\] [^\n]*\| 404 \|[^\n]*\"/login\"\n$")
                err = service.wait_output(lambda d: text in d, stream="stderr")
                self.assertIn(text, err)
                self.assertIn(b"[Recovery]", err)

    def test_no_users_table_answers_500(self):
        service = self.start_service(sql="DROP TABLE users;")
        response = service.request("POST", "/login", '{"name": "ann"}')
        self.assertEqual((response.status, response.body), (500, b""))

    def test_logins_beyond_the_cores_wait_their_turn_then_hear_the_service_is_busy(self):
        """On one core, a login whose hash takes seconds holds the only place: the next login
        waits for it up to a few seconds, then gets 503; other endpoints answer meanwhile."""
        service = Service(sql=ACCOUNTS + "INSERT INTO users VALUES (7, 'slow', '%s', 'user', 0);"
                          % SLOW_HASH)
        self.addCleanup(service.stop)
        core = min(os.sched_getaffinity(0))
        service.start(preexec_fn=lambda: os.sched_setaffinity(0, {core}))
        slow = {}
        holder = threading.Thread(target=lambda: slow.update(answer=service.request(
            "POST", "/login", '{"name": "slow", "password": "slow-pass"}')))
        holder.start()
        self.addCleanup(holder.join)
        time.sleep(0.5)
        self.assertEqual(service.request("GET", "/getTasks").status, 200)
        bodies = ['{"name": "ann", "password": "ann-pass"}', '{"name": "nobody"}']
        busy = [None] * len(bodies)
        waiters = [threading.Thread(target=lambda i=i: busy.__setitem__(i, service.request(
            "POST", "/login", bodies[i]))) for i in range(len(bodies))]
        for waiter in waiters:
            waiter.start()
        for waiter in waiters:
            waiter.join()
        for body, answer in zip(bodies, busy):
            with self.subTest(body=body):
                self.assertEqual(DATE.sub(b"", answer.raw),
                                 b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n"
                                 b"Content-Length: 0\r\nConnection: close\r\n\r\n")
        holder.join()
        self.assertEqual(slow["answer"].status, 200)
        response = service.request("POST", "/login", '{"name": "ann", "password": "ann-pass"}')
        self.assertEqual((response.status, response.body), (200, account(1, "ann", "user", 7)))


class Leaderboard(ServiceTestCase):
    def test_users_only_in_database_order(self):
        service = self.start_service(
            sql="INSERT INTO users VALUES (1, 'a', '', 'user', 5), (2, 'b', '', 'admin', 50),"
                " (3, 'c', '', 'user', 20), (4, 'd', '', NULL, 9), (5, 'e', '', 'User', 1),"
                " (6, 'f', '', 'user', 10);")
        response = service.request("GET", "/getUserPoints")
        self.assertEqual(response.status, 200)
        self.assertEqual(json.loads(response.body), {"userPoints": [
            {"name": "a", "points": 5}, {"name": "c", "points": 20}, {"name": "f", "points": 10}]})

    def test_empty_and_unreadable(self):
        cases = [("", 200, b'{\n    "userPoints": null\n}'),
                 ("INSERT INTO users VALUES (1, 'a', '', 'admin', 5);", 200,
                  b'{\n    "userPoints": null\n}'),
                 ("INSERT INTO users VALUES (1, 'a', '', 'user', NULL);", 404, b"null"),
                 ("INSERT INTO users VALUES (1, 'a', '', 'user', 5), (2, 'b', '', 'user', NULL);",
                  404, b'[\n    {\n        "name": "a",\n        "points": 5\n    }\n]')]
        for sql, status, body in cases:
            with self.subTest(sql=sql):
                service = self.start_service(sql=sql)
                response = service.request("GET", "/getUserPoints")
                self.assertEqual((response.status, response.body), (status, body))

    def test_no_users_table_answers_500(self):
        service = self.start_service(sql="DROP TABLE users;")
        self.assertEqual(service.request("GET", "/getUserPoints").status, 500)


if __name__ == "__main__":
    unittest.main()
