"""Opt-in sign-in: with TALLY_SESSION_KEY, login hands out a signed cookie that completeTask
and addTask require."""
import json
import re
import socket
import time
import unittest

from harness import Service, ServiceTestCase, read_response

KEY = "a session key of forty bytes, not less!!"
OTHER_KEY = "another session key, also long enough..."
ACCOUNTS = ("INSERT INTO users VALUES (1, 'Ann', 'ann-pass', 'user', 10),"
            " (2, 'Ben', 'ben-pass', 'user', 0), (3, 'Cat', 'cat-pass', 'admin', 0);")
ANN = '{"name": "Ann", "password": "ann-pass"}'
CAT = '{"name": "Cat", "password": "cat-pass"}'
COOKIE = re.compile(r"^tally_session=([0-9A-Za-z._-]+); Path=/; Max-Age=(\d+); HttpOnly; "
                    r"SameSite=Strict(; Secure)?$")
DATE = re.compile(rb"\r\nDate: [^\r]*")


def completion(uid, points=5):
    return json.dumps({"uid": uid, "tid": 2, "time": "t", "pointsGained": points})


def signed_in(service, body=ANN, headers=None):
    """Logs in; returns the cookie for a Cookie field, as "tally_session=VALUE"."""
    response = service.request("POST", "/login", body, headers)
    assert response.status == 200, response.raw
    match = COOKIE.match(response.header("Set-Cookie") or "")
    assert match, response.header("Set-Cookie")
    return "tally_session=" + match.group(1)


class SignIn(ServiceTestCase):
    def start(self, key=KEY, **kwargs):
        env = kwargs.pop("env", {})
        if key is not None:
            env["TALLY_SESSION_KEY"] = key
        return self.start_service(sql=ACCOUNTS, env=env, **kwargs)

    def assert_refused(self, service, response, status):
        """status with an empty body, nothing else in the answer, and nothing written."""
        reason = {401: b"Unauthorized", 403: b"Forbidden"}[status]
        self.assertEqual(DATE.sub(b"", response.raw),
                         b"HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                         % (status, reason))
        self.assertEqual(response.body, b"")
        self.assertEqual(service.query("SELECT count(*) FROM history"), [(0,)])
        self.assertEqual(service.query("SELECT sum(points) FROM users"), [(10,)])
        self.assertEqual(service.query("SELECT count(*) FROM activities"), [(0,)])

    def test_unset_key_leaves_every_endpoint_open(self):
        service = self.start(key=None)
        login = service.request("POST", "/login", ANN)
        self.assertEqual(login.status, 200)
        self.assertIsNone(login.header("Set-Cookie"))
        self.assertEqual(service.request("POST", "/completeTask", completion(2)).status, 200)
        self.assertEqual(service.request("POST", "/addTask", '{"name": "Run"}').status, 200)

    def test_a_successful_login_sets_the_cookie_and_answers_as_before(self):
        plain = self.start(key=None).request("POST", "/login", ANN)
        service = self.start()
        login = service.request("POST", "/login", ANN)
        self.assertEqual(login.body, plain.body)
        cookie = COOKIE.match(login.header("Set-Cookie"))
        self.assertIsNotNone(cookie, login.header("Set-Cookie"))
        self.assertEqual((cookie.group(2), cookie.group(3)), ("43200", None))
        self.assertEqual(DATE.sub(b"", login.raw).split(b"\r\n")[:3],
                         [b"HTTP/1.1 200 OK", b"Content-Type: application/json; charset=utf-8",
                          b"Set-Cookie: " + login.header("Set-Cookie").encode()])
        for body in ['{"name": "Ann", "password": "wrong"}', '{"name": "Nobody"}', "{"]:
            with self.subTest(body=body):
                self.assertIsNone(service.request("POST", "/login", body).header("Set-Cookie"))

    def test_the_cookie_is_secure_behind_a_trusted_proxy_that_saw_https(self):
        service = self.start(env={"TALLY_TRUSTED_PROXIES": "127.0.0.1"})
        cases = [({"X-Forwarded-Proto": "https"}, True), ({"X-Forwarded-Proto": "http"}, False),
                 ({}, False)]
        for headers, secure in cases:
            with self.subTest(headers=headers):
                login = service.request("POST", "/login", ANN, headers)
                self.assertEqual(login.header("Set-Cookie").endswith("; Secure"), secure)
        direct = self.start().request("POST", "/login", ANN, {"X-Forwarded-Proto": "https"})
        self.assertFalse(direct.header("Set-Cookie").endswith("; Secure"))

    def test_completions_need_the_cookie_of_the_body_uid(self):
        service = self.start()
        ann = signed_in(service)
        payload, mac = ann.rsplit(".", 1)
        forged_role = payload.rsplit(".", 1)[0] + ".YWRtaW4." + mac  # role "admin", Ann's MAC
        from_other_key = signed_in(self.start(key=OTHER_KEY))
        cases = [("no cookie", None, 1, 401),
                 ("not a session", "tally_session=abc", 1, 401),
                 ("another key", from_other_key, 1, 401),
                 ("forged role", forged_role, 1, 401),
                 ("cut short", ann[:-1], 1, 401),
                 ("Ann's cookie for Ben", ann, 2, 403),
                 ("Cat's cookie for Ann", signed_in(service, CAT), 1, 403)]
        for name, cookie, uid, status in cases:
            with self.subTest(case=name):
                headers = {"Cookie": cookie} if cookie else {}
                response = service.request("POST", "/completeTask", completion(uid), headers)
                self.assertEqual(response.status, status)
                self.assert_refused(service, response, status)
        response = service.request("POST", "/completeTask", completion(1),
                                   {"Cookie": "theme=dark; " + ann})
        self.assertEqual(response.status, 200)
        self.assertEqual(service.query("SELECT points FROM users WHERE uid=1"), [(15,)])
        # A body that cannot be decoded still answers 400, once the cookie is good.
        bad = service.request("POST", "/completeTask", '{"uid": "1"}', {"Cookie": ann})
        self.assertEqual(bad.status, 400)

    def test_adding_activities_needs_a_role_other_than_user(self):
        service = self.start()
        cases = [("no cookie", None, 401), ("a user", signed_in(service), 403),
                 ("another key, admin", signed_in(self.start(key=OTHER_KEY), CAT), 401)]
        for name, cookie, status in cases:
            with self.subTest(case=name):
                headers = {"Cookie": cookie} if cookie else {}
                response = service.request("POST", "/addTask", '{"name": "Run"}', headers)
                self.assert_refused(service, response, status)
        response = service.request("POST", "/addTask", '{"name": "Run", "points": 5}',
                                   {"Cookie": signed_in(service, CAT)})
        self.assertEqual(response.status, 200)
        self.assertEqual(service.query("SELECT name, points FROM activities"), [("Run", 5)])

    def test_an_expired_cookie_is_refused(self):
        service = self.start(env={"TALLY_SESSION_SECONDS": "1"})
        login = service.request("POST", "/login", ANN)
        self.assertEqual(COOKIE.match(login.header("Set-Cookie")).group(2), "1")
        ann = signed_in(service)
        time.sleep(2.1)  # the cookie is valid before the second that follows its login
        response = service.request("POST", "/completeTask", completion(1), {"Cookie": ann})
        self.assert_refused(service, response, 401)

    def test_processes_with_the_same_key_accept_each_others_cookies(self):
        first, second = self.start(), self.start()
        ann = signed_in(first)
        response = second.request("POST", "/completeTask", completion(1), {"Cookie": ann})
        self.assertEqual(response.status, 200)
        self.assertEqual(second.query("SELECT points FROM users WHERE uid=1"), [(15,)])

    def test_a_refused_request_leaves_the_connection_usable(self):
        service = self.start()
        body = completion(1).encode()
        refused = (b"POST /completeTask HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                   % (len(body), body))
        with service.connect() as s:
            s.sendall(refused)
            self.assertEqual(read_response(s).status, 401)
            # The unread body must not be taken for the next request.
            s.sendall(b"GET /getTasks HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(read_response(s).status, 200)

    def test_start_up_checks_the_settings_and_never_prints_the_key(self):
        cases = [({"TALLY_SESSION_KEY": "x" * 31},
                  b"tally: TALLY_SESSION_KEY: is shorter than 32 bytes\n"),
                 ({"TALLY_SESSION_KEY": KEY, "TALLY_SESSION_SECONDS": "0"},
                  b"tally: TALLY_SESSION_SECONDS: \"0\" is not a whole number from 1 to "
                  b"31536000\n")]
        for env, message in cases:
            with self.subTest(env=env):
                service = Service(env=env, mode="debug")
                self.addCleanup(service.stop)
                self.assertEqual(service.run_to_exit(), (2, b"", message))
        # In debug mode a failing login dumps the request, Cookie field masked.
        service = self.start(mode="debug")
        ann = signed_in(service)
        service.request("POST", "/login", '{"name": "Nobody"}', {"Cookie": ann})
        err = service.wait_output(lambda data: b"Cookie: *" in data, stream="stderr")
        self.assertIn(b"Cookie: *\r\n", err)
        for output in (service.stdout(), err):
            self.assertNotIn(KEY.encode(), output)
            self.assertNotIn(ann.split("=", 1)[1].encode(), output)


if __name__ == "__main__":
    unittest.main()
