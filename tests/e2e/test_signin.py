"""Opt-in sign-in: with TALLY_SESSION_KEY, login hands out a signed cookie that completeTask
and addTask require, from the service's own origin only, and logout expires it."""
import json
import re
import socket
import time
import unittest

from harness import Service, ServiceTestCase, read_response

KEY = "a session key of forty bytes, not less!!"
OTHER_KEY = "another session key, also long enough..."
ACCOUNTS = ("INSERT INTO users VALUES (1, 'Ann', 'ann-pass', 'user', 10),"
            " (2, 'Ben', 'ben-pass', 'user', 0), (3, 'Cat', 'cat-pass', 'admin', 0);"
            "INSERT INTO activities VALUES (1, 'Walk', 1), (2, 'Swim', 5);")
# What the front end sends with every write; a page of another origin cannot send it.
JSON = {"Content-Type": "application/json"}
ANN = '{"name": "Ann", "password": "ann-pass"}'
CAT = '{"name": "Cat", "password": "cat-pass"}'
COOKIE = re.compile(r"^tally_session=([0-9A-Za-z._-]+); Path=/; Max-Age=(\d+); HttpOnly; "
                    r"SameSite=Strict(; Secure)?$")
DATE = re.compile(rb"\r\nDate: [^\r]*")


def completion(uid, points=5):
    return json.dumps({"uid": uid, "tid": 2, "time": "t", "pointsGained": points})


def write(service, path, body, cookie=None, headers=JSON):
    """A POST as the front end sends it (by default): a JSON body, and the cookie if any."""
    fields = dict(headers)
    if cookie:
        fields["Cookie"] = cookie
    return service.request("POST", path, body, fields)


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
        reason = {401: b"Unauthorized", 403: b"Forbidden",
                  431: b"Request Header Fields Too Large"}[status]
        self.assertEqual(DATE.sub(b"", response.raw),
                         b"HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                         % (status, reason))
        self.assertEqual(response.body, b"")
        self.assertEqual(service.query("SELECT count(*) FROM history"), [(0,)])
        self.assertEqual(service.query("SELECT sum(points) FROM users"), [(10,)])
        self.assertEqual(service.query("SELECT count(*) FROM activities"), [(2,)])

    def test_unset_key_leaves_every_endpoint_open(self):
        service = self.start(key=None)
        login = service.request("POST", "/login", ANN)
        self.assertEqual(login.status, 200)
        self.assertIsNone(login.header("Set-Cookie"))
        # No header asked of writes, and a completion of no account or activity is stored.
        self.assertEqual(service.request("POST", "/completeTask", completion(2)).status, 200)
        self.assertEqual(service.request("POST", "/completeTask", completion(9)).status, 200)
        self.assertEqual(service.request("POST", "/addTask", '{"name": "Run"}').status, 200)
        logout = service.request("POST", "/logout", "{}", JSON)
        nowhere = service.request("POST", "/nowhere", "{}", JSON)
        self.assertEqual(DATE.sub(b"", logout.raw), DATE.sub(b"", nowhere.raw))
        self.assertEqual((logout.status, logout.body), (404, b"404 page not found"))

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
                response = write(service, "/completeTask", completion(uid), cookie)
                self.assertEqual(response.status, status)
                self.assert_refused(service, response, status)
        response = write(service, "/completeTask", completion(1), "theme=dark; " + ann)
        self.assertEqual(response.status, 200)
        self.assertEqual(service.query("SELECT points FROM users WHERE uid=1"), [(15,)])
        # A body that cannot be decoded still answers 400, once the cookie is good.
        bad = write(service, "/completeTask", '{"uid": "1"}', ann)
        self.assertEqual(bad.status, 400)

    def test_adding_activities_needs_a_role_other_than_user(self):
        service = self.start()
        cases = [("no cookie", None, 401), ("a user", signed_in(service), 403),
                 ("another key, admin", signed_in(self.start(key=OTHER_KEY), CAT), 401)]
        for name, cookie, status in cases:
            with self.subTest(case=name):
                response = write(service, "/addTask", '{"name": "Run"}', cookie)
                self.assert_refused(service, response, status)
        response = write(service, "/addTask", '{"name": "Run", "points": 5}',
                         signed_in(service, CAT))
        self.assertEqual(response.status, 200)
        self.assertEqual(service.query("SELECT name, points FROM activities WHERE taskId > 2"),
                         [("Run", 5)])

    def test_an_expired_cookie_is_refused(self):
        service = self.start(env={"TALLY_SESSION_SECONDS": "1"})
        login = service.request("POST", "/login", ANN)
        self.assertEqual(COOKIE.match(login.header("Set-Cookie")).group(2), "1")
        ann = signed_in(service)
        time.sleep(2.1)  # the cookie is valid before the second that follows its login
        response = write(service, "/completeTask", completion(1), ann)
        self.assert_refused(service, response, 401)

    def test_processes_with_the_same_key_accept_each_others_cookies(self):
        first, second = self.start(), self.start()
        ann = signed_in(first)
        response = write(second, "/completeTask", completion(1), ann)
        self.assertEqual(response.status, 200)
        self.assertEqual(second.query("SELECT points FROM users WHERE uid=1"), [(15,)])

    def test_a_refused_request_leaves_the_connection_usable(self):
        service = self.start()
        body = completion(1).encode()
        refused = (b"POST /completeTask HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        with service.connect() as s:
            s.sendall(refused)
            self.assertEqual(read_response(s).status, 401)
            # The unread body must not be taken for the next request.
            s.sendall(b"GET /getTasks HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(read_response(s).status, 200)

    def test_writes_must_come_from_the_own_origin(self):
        """What a page of another origin of the same site can send carries the cookie, but
        never a JSON content type without a preflight, and the browser says where it is from."""
        service = self.start()
        ann, cat = signed_in(service), signed_in(service, CAT)
        writes = [("/completeTask", completion(1), ann), ("/addTask", '{"name": "Run"}', cat),
                  ("/logout", "{}", ann)]
        refused = [{}, {"Content-Type": "text/plain"},
                   {"Content-Type": "application/x-www-form-urlencoded"},
                   {"Content-Type": "multipart/form-data; boundary=x"},
                   {"Content-Type": "application/json", "Sec-Fetch-Site": "same-site"},
                   {"Content-Type": "application/json", "Sec-Fetch-Site": "cross-site"},
                   {"Content-Type": "application/jsonx"}]
        for path, body, cookie in writes:
            for headers in refused:
                with self.subTest(path=path, headers=headers):
                    response = write(service, path, body, cookie, headers)
                    self.assert_refused(service, response, 403)
                    self.assertIsNone(response.header("Set-Cookie"))
        accepted = [JSON, {"Content-Type": "Application/JSON; charset=utf-8",
                           "Sec-Fetch-Site": "same-origin"}]
        for headers in accepted:
            with self.subTest(headers=headers):
                self.assertEqual(write(service, "/completeTask", completion(1), ann,
                                       headers).status, 200)
                self.assertEqual(write(service, "/addTask", '{"name": "Run"}', cat,
                                       headers).status, 200)
                self.assertEqual(write(service, "/logout", "{}", ann, headers).status, 204)

    def test_logout_expires_the_cookie_with_the_attributes_it_was_set_with(self):
        service = self.start(env={"TALLY_TRUSTED_PROXIES": "127.0.0.1"})
        for proxied, secure in [({}, b""), ({"X-Forwarded-Proto": "https"}, b"; Secure")]:
            with self.subTest(proxied=proxied):
                ann = signed_in(service, headers=proxied)
                response = write(service, "/logout", "", ann, dict(JSON, **proxied))
                self.assertEqual(DATE.sub(b"", response.raw),
                                 b"HTTP/1.1 204 No Content\r\nSet-Cookie: tally_session=; Path=/; "
                                 b"Max-Age=0; HttpOnly; SameSite=Strict%s\r\n"
                                 b"Connection: close\r\n\r\n" % secure)
        # Without a cookie, or with a bad one, signing out still expires what the browser has.
        self.assertEqual(write(service, "/logout", "{}", "tally_session=x").status, 204)
        # The cookie is stateless: a copy kept elsewhere stays valid until it expires.
        ann = signed_in(service)
        write(service, "/logout", "{}", ann)
        self.assertEqual(write(service, "/completeTask", completion(1), ann).status, 200)

    def test_a_completion_of_a_missing_account_or_activity_is_refused(self):
        service = self.start()
        ann = signed_in(service)
        # Ann's account is retired after she signed in; her cookie is still valid.
        service.run_sql("DELETE FROM users WHERE uid=1;")
        ben = signed_in(service, '{"name": "Ben", "password": "ben-pass"}')
        for cookie, body in [(ann, completion(1)),
                             (ben, json.dumps({"uid": 2, "tid": 9, "time": "t",
                                               "pointsGained": 5}))]:
            with self.subTest(body=body):
                response = write(service, "/completeTask", body, cookie)
                self.assertEqual((response.status, response.body), (304, b""))
        self.assertEqual(service.query("SELECT count(*) FROM history"), [(0,)])
        self.assertEqual(service.query("SELECT points FROM users WHERE uid=2"), [(0,)])
        self.assertEqual(write(service, "/completeTask", completion(2), ben).status, 200)
        history = service.request("GET", "/getHistory")
        self.assertEqual(history.status, 200)
        self.assertEqual(json.loads(history.body)["history"],
                         [{"user": "Ben", "task": "Swim", "time": "t", "pointsGained": 5}])

    def test_any_valid_session_cookie_counts_and_a_huge_cookie_field_is_refused(self):
        service = self.start()
        ann, ben, cat = (signed_in(service), signed_in(service, '{"name": "Ben", '
                                                                  '"password": "ben-pass"}'),
                         signed_in(service, CAT))
        # A cookie set for a parent domain comes first; the caller's own still counts.
        self.assertEqual(write(service, "/completeTask", completion(1),
                               ben + "; " + ann).status, 200)
        self.assertEqual(write(service, "/addTask", '{"name": "Run"}', ann + "; " + cat).status,
                         200)
        self.assertEqual(service.query("SELECT count(*) FROM history"), [(1,)])
        self.assertEqual(write(service, "/completeTask", completion(1), ben).status, 403)
        service.run_sql("DELETE FROM history; UPDATE users SET points = 10 WHERE uid = 1;"
                        "DELETE FROM activities WHERE taskId > 2;")
        # The limit counts the bytes of every Cookie field together.
        filler = "; theme=" + "x" * (8192 - len(ann) - len("; theme="))
        self.assertEqual(write(service, "/completeTask", completion(0, 0),
                               ann + filler).status, 403)
        for headers in [{"Cookie": ann + filler + "x"},
                        {"Cookie": ann + filler[:-1], "cookie": "ab"}]:
            with self.subTest(length=sum(map(len, headers.values()))):
                response = service.request("POST", "/completeTask", completion(1),
                                           dict(JSON, **headers))
                self.assert_refused(service, response, 431)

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
