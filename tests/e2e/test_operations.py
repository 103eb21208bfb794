"""The operator's settings: the admin listener (metrics, health), the graceful stop and the
JSON access log."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from harness import ENGINE, Service, ServiceTestCase, free_port, read_response, sqlite_only

USERS = ("INSERT INTO users VALUES (1, 'Ann', '', 'user', 10), (2, 'Ben', '', 'user', 0);"
         "INSERT INTO activities VALUES (2, 'Run', 5), (3, 'Read', 2);")
PROMTOOL = shutil.which("promtool")
PROMETHEUS = shutil.which("prometheus")
SAMPLE = re.compile(r'^([a-z_]+)(?:\{(.*)\})? (\S+)$')


def completion(uid, time_text="2024-01-01 10:00", points=5):
    return json.dumps({"uid": uid, "tid": 2, "time": time_text, "pointsGained": points})


def admin_get(port, path):
    """(status, content type, body) of a GET on the admin listener."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
            return r.status, r.headers["Content-Type"], r.read()
    except urllib.error.HTTPError as failed:
        return failed.code, failed.headers["Content-Type"], failed.read()


def samples(text):
    """{(name, labels): value} of a metrics text."""
    found = {}
    for line in text.decode().splitlines():
        if line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        assert match, line
        found[(match.group(1), match.group(2) or "")] = float(match.group(3))
    return found


class Settings(unittest.TestCase):
    def test_an_invalid_setting_ends_start_up_with_one_line_naming_it(self):
        cases = [("TALLY_ADMIN_LISTEN", "", "a HOST:PORT address"),
                 ("TALLY_ADMIN_LISTEN", "127.0.0.1", "a HOST:PORT address"),
                 ("TALLY_ADMIN_LISTEN", "127.0.0.1:", "a HOST:PORT address"),
                 ("TALLY_SHUTDOWN_SECONDS", "", "a whole number from 1 to 300"),
                 ("TALLY_SHUTDOWN_SECONDS", "0", "a whole number from 1 to 300"),
                 ("TALLY_SHUTDOWN_SECONDS", "301", "a whole number from 1 to 300"),
                 ("TALLY_SHUTDOWN_SECONDS", "+5", "a whole number from 1 to 300"),
                 ("TALLY_SHUTDOWN_SECONDS", "5s", "a whole number from 1 to 300"),
                 ("TALLY_ACCESS_LOG", "", "json"),
                 ("TALLY_ACCESS_LOG", "JSON", "json")]
        for name, value, wanted in cases:
            with self.subTest(name=name, value=value):
                service = Service(env={name: value})
                try:
                    status, out, err = service.run_to_exit()
                finally:
                    service.stop()
                self.assertEqual(status, 2)
                self.assertEqual(out, b"")
                self.assertEqual(err, ('tally: %s: "%s" is not %s\n' % (name, value, wanted))
                                 .encode())

    def test_an_admin_address_that_cannot_be_opened_exits_with_status_1(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            service = Service(env={"TALLY_ADMIN_LISTEN": "127.0.0.1:%d" % taken.getsockname()[1]})
            try:
                status, _, err = service.run_to_exit()
            finally:
                service.stop()
        self.assertEqual(status, 1)
        self.assertRegex(err, rb"^tally: admin: listen tcp 127\.0\.0\.1:\d+: bind: address "
                              rb"already in use\n$")


class AdminListener(ServiceTestCase):
    def start_admin(self, sql=USERS, env=None, **kwargs):
        self.admin_port = free_port()
        settings = {"TALLY_ADMIN_LISTEN": "127.0.0.1:%d" % self.admin_port}
        settings.update(env or {})
        return self.start_service(sql=sql, env=settings, **kwargs)

    def wait_admin(self):
        deadline = time.time() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.admin_port), timeout=1).close()
                return
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.02)

    def test_counts_match_the_requests_sent_and_a_scrape_under_load_passes_promtool(self):
        service = self.start_admin(env={"TALLY_SESSION_KEY": "k" * 32})
        self.wait_admin()
        sent = {("POST /login", "404"): 0, ("GET /getTasks", "200"): 0,
                ("POST /completeTask", "401"): 0, ("unmatched", "404"): 0}
        lock = threading.Lock()
        scrapes = []

        def client(index):
            for n in range(40):
                kind = (index + n) % 4
                if kind == 0:
                    status = service.request("POST", "/login",
                                             '{"name": "Ann", "password": "x"}').status
                    key = ("POST /login", str(status))
                elif kind == 1:
                    key = ("GET /getTasks", str(service.request("GET", "/getTasks").status))
                elif kind == 2:
                    status = service.request("POST", "/completeTask", completion(1),
                                             {"Content-Type": "application/json"}).status
                    key = ("POST /completeTask", str(status))
                else:
                    key = ("unmatched", str(service.request("GET", "/nowhere").status))
                with lock:
                    sent[key] = sent.get(key, 0) + 1

        def scraper(stop):
            while not stop.is_set():
                scrapes.append(admin_get(self.admin_port, "/metrics")[2])

        stop = threading.Event()
        watcher = threading.Thread(target=scraper, args=(stop,))
        watcher.start()
        clients = [threading.Thread(target=client, args=(i,)) for i in range(8)]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        stop.set()
        watcher.join()

        status, content_type, body = admin_get(self.admin_port, "/metrics")
        self.assertEqual((status, content_type), (200, "text/plain; version=0.0.4; charset=utf-8"))
        found = samples(body)
        for (route, code), count in sent.items():
            with self.subTest(route=route, status=code):
                labels = 'route="%s",status="%s"' % (route, code)
                self.assertEqual(found.get(("tally_requests_total", labels), 0), count)
                self.assertEqual(found[("tally_request_duration_seconds_count",
                                        'route="%s"' % route)], count)
                self.assertEqual(found[("tally_request_duration_seconds_bucket",
                                        'route="%s",le="+Inf"' % route)], count)
        self.assertEqual(sum(v for (name, _), v in found.items() if name == "tally_requests_total"),
                         sum(sent.values()))
        self.assertEqual(found[("tally_sign_in_refusals_total", 'cause="wrong_password"')],
                         sent[("POST /login", "404")])
        self.assertEqual(found[("tally_sign_in_refusals_total", 'cause="no_session"')],
                         sent[("POST /completeTask", "401")])
        self.assertEqual(found[("tally_requests_in_flight", "")], 0)
        self.assertIn(("tally_build_info", 'version="%s"' % project_version()), found)
        if ENGINE == "sqlite":
            self.assertGreaterEqual(found[("tally_db_pool_opened_total", "")], 1)
            self.assertEqual(found[("tally_db_pool_open_connections", "")],
                             found[("tally_db_pool_opened_total", "")]
                             - found[("tally_db_pool_closed_total", "")])
        # Admin requests are neither counted nor logged.
        self.assertNotIn(b"/metrics", service.stdout())
        self.assertGreater(len(scrapes), 1)
        if PROMTOOL is None:
            self.skipTest("promtool is not installed")
        for text in [scrapes[len(scrapes) // 2], body]:
            checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text,
                                     capture_output=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    @unittest.skipIf(PROMETHEUS is None, "prometheus is not installed")
    def test_a_real_prometheus_scrapes_the_listener(self):
        service = self.start_admin()
        self.wait_admin()
        for _ in range(3):
            self.assertEqual(service.request("GET", "/getTasks").status, 200)
        directory = tempfile.mkdtemp(prefix="tally-prometheus-")
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        with open(os.path.join(directory, "prometheus.yml"), "w") as f:
            f.write("global: {scrape_interval: 1s}\n"
                    "scrape_configs:\n  - job_name: tally\n"
                    "    static_configs: [{targets: ['127.0.0.1:%d']}]\n" % self.admin_port)
        web = free_port()
        with open(os.path.join(directory, "log.txt"), "wb") as log:
            prometheus = subprocess.Popen(
                [PROMETHEUS, "--config.file=" + os.path.join(directory, "prometheus.yml"),
                 "--storage.tsdb.path=" + os.path.join(directory, "data"),
                 "--web.listen-address=127.0.0.1:%d" % web], stdout=log, stderr=log,
                stdin=subprocess.DEVNULL)
        self.addCleanup(prometheus.wait)
        self.addCleanup(prometheus.kill)
        query = ("http://127.0.0.1:%d/api/v1/query?query=" % web +
                 urllib.parse.quote('tally_requests_total{route="GET /getTasks",status="200"}'))
        deadline = time.time() + 30
        while True:
            try:
                with urllib.request.urlopen(query, timeout=5) as r:
                    result = json.load(r)["data"]["result"]
                if result:
                    break
            except (OSError, ValueError):
                pass
            self.assertLess(time.time(), deadline, "no scrape within 30 s")
            time.sleep(0.2)
        self.assertEqual(result[0]["value"][1], "3")
        self.assertEqual(result[0]["metric"]["job"], "tally")

    def test_health_and_other_admin_paths(self):
        service = self.start_admin()
        self.wait_admin()
        self.assertEqual(admin_get(self.admin_port, "/healthz"),
                         (200, "application/json", b'{"status":"ok"}\n'))
        self.assertEqual(admin_get(self.admin_port, "/nothing"),
                         (404, "text/plain; charset=utf-8", b"404 page not found"))
        request = urllib.request.Request("http://127.0.0.1:%d/metrics" % self.admin_port,
                                         data=b"", method="POST")
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=10)
        self.assertEqual((refused.exception.code, refused.exception.headers["Allow"]),
                         (405, "GET, HEAD"))
        # The service's own listener knows nothing of them.
        self.assertEqual(service.request("GET", "/metrics").status, 404)

    def test_health_fails_when_the_database_does_not_answer(self):
        service = self.start_admin(sql=USERS + "DROP TABLE users;")
        self.wait_admin()
        self.assertEqual(admin_get(self.admin_port, "/healthz"),
                         (503, "application/json", b'{"status":"unavailable"}\n'))

    @sqlite_only("a rollback-journal lock that holds readers off belongs to SQLite")
    def test_health_gives_up_after_a_second_on_a_locked_database(self):
        service = self.start_admin()
        self.wait_admin()
        with service.write_lock():
            self.assertEqual(admin_get(self.admin_port, "/healthz")[0], 503)
        self.assertEqual(admin_get(self.admin_port, "/healthz")[0], 200)


def project_version():
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as f:
        return re.search(r"project\(tally VERSION (\S+)", f.read()).group(1)


class GracefulStop(ServiceTestCase):
    def refused(self, port, timeout=5.0):
        """True once a new connection to port is refused."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            except ConnectionRefusedError:
                return True
            except ConnectionResetError:
                pass  # the listener is being shut down under this connection
            time.sleep(0.01)
        return False

    def wait_in_flight(self, admin_port, count, timeout=30.0):
        deadline = time.time() + timeout
        while True:
            found = samples(admin_get(admin_port, "/metrics")[2])
            if found[("tally_requests_in_flight", "")] == count:
                return
            self.assertLess(time.time(), deadline, "not %d requests in flight" % count)
            time.sleep(0.02)

    def test_requests_in_flight_are_answered_and_kept_and_the_exit_is_0(self):
        admin_port = free_port()
        # WAL: the held write lock keeps writers waiting, not readers.
        service = self.start_service(sql=USERS, wal=True, env={
            "TALLY_SHUTDOWN_SECONDS": "10", "TALLY_ADMIN_LISTEN": "127.0.0.1:%d" % admin_port})
        idle, reused = service.connect(), service.connect()
        for connection in (idle, reused):
            connection.sendall(b"GET /getTasks HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(read_response(connection).status, 200)
        # One completion with half its body sent, and several waiting for the database.
        body = completion(2, points=7).encode()
        slow = service.connect()
        slow.sendall(b"POST /completeTask HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                     % len(body) + body[:10])
        answers = []
        with service.write_lock():
            waiting = [threading.Thread(target=lambda: answers.append(
                service.request("POST", "/completeTask", completion(1)))) for _ in range(4)]
            for t in waiting:
                t.start()
            self.wait_in_flight(admin_port, 5)  # the slow one and the four waiting
            service.process.send_signal(signal.SIGTERM)
            self.assertTrue(self.refused(service.port))
            # A request on an idle connection just after the stop began (as a proxy may send
            # one) is still answered, and the answer closes the connection.
            reused.sendall(b"GET /getTasks HTTP/1.1\r\nHost: x\r\n\r\n")
            late = read_response(reused)
            self.assertEqual((late.status, late.header("Connection")), (200, "close"))
            self.assertEqual(reused.recv(100), b"")
        idle.settimeout(5)
        self.assertEqual(idle.recv(100), b"")  # the idle keep-alive connection was closed
        slow.sendall(body[10:])
        answer = read_response(slow)
        for t in waiting:
            t.join()
        self.assertEqual(service.process.wait(timeout=10), 0)
        self.assertEqual((answer.status, answer.header("Connection")), (200, "close"))
        self.assertEqual([a.status for a in answers], [200] * 4)
        self.assertEqual(service.query("SELECT points FROM users ORDER BY uid"), [(30,), (7,)])
        self.assertEqual(service.query("SELECT count(*) FROM history"), [(5,)])
        self.assertEqual(service.stderr(), b"")
        self.assertEqual(service.stdout().count(b"/completeTask"), 5)
        self.assertEqual(service.stdout().count(b"/getTasks"), 3)
        for connection in (idle, reused, slow):
            connection.close()

    def test_a_request_still_running_when_time_is_up_ends_with_status_1(self):
        service = self.start_service(sql=USERS, env={"TALLY_SHUTDOWN_SECONDS": "1"})
        stuck = service.connect()
        stuck.sendall(b"POST /completeTask HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{")
        time.sleep(0.2)
        service.process.send_signal(signal.SIGINT)
        self.assertEqual(service.process.wait(timeout=10), 1)
        self.assertEqual(service.stderr(), b"tally: stop: connections still open after 1s: 1\n")
        stuck.close()

    def test_a_second_signal_or_no_stop_time_ends_the_process_at_once(self):
        for env, signals in [({"TALLY_SHUTDOWN_SECONDS": "60"}, 2), ({}, 1)]:
            with self.subTest(env=env):
                service = self.start_service(sql=USERS, env=env)
                stuck = service.connect()
                stuck.sendall(b"POST /completeTask HTTP/1.1\r\nHost: x\r\nContent-Length: 50"
                              b"\r\n\r\n{")
                time.sleep(0.2)
                for _ in range(signals):
                    service.process.send_signal(signal.SIGTERM)
                    time.sleep(0.1)
                self.assertEqual(service.process.wait(timeout=10), -signal.SIGTERM)
                stuck.close()


class JsonAccessLog(ServiceTestCase):
    def test_each_request_is_one_json_object_with_the_fields_of_the_log_line(self):
        service = self.start_service(sql=USERS + "DROP TABLE history;",
                                     env={"TALLY_ACCESS_LOG": "json"})
        cases = [("GET", "/getTasks?x=%C3%A9", None, 200, []),
                 ("POST", "/completeTask", completion(1), 304, []),
                 ("GET", "/caf\u00e9\"", None, 404, [])]
        for method, path, body, status, _ in cases:
            self.assertEqual(service.request(method, path, body).status, status)
        out = service.wait_output(lambda data: data.count(b"\n") >= len(cases))
        lines = out.split(b"\n")[:-1]
        self.assertEqual(len(lines), len(cases))
        expected_paths = ["/getTasks?x=%C3%A9", "/completeTask", "/caf\u00e9\""]
        for line, (method, _, _, status, failures), path in zip(lines, cases, expected_paths):
            with self.subTest(path=path):
                record = json.loads(line)
                self.assertEqual(list(record), ["time", "status", "latency_us", "client",
                                                "method", "path", "errors"])
                self.assertRegex(record["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}"
                                                 r"[+-]\d\d:\d\d$")
                self.assertEqual((record["status"], record["client"], record["method"],
                                  record["path"]), (status, "127.0.0.1", method, path))
                self.assertIsInstance(record["latency_us"], int)
                if failures is not None:
                    self.assertEqual(record["errors"], failures)
                # Byte for byte, once the time and latency are known.
                rebuilt = ('{"time":"%s","status":%d,"latency_us":%d,"client":"127.0.0.1",'
                           '"method":"%s","path":%s,"errors":%s}'
                           % (record["time"], status, record["latency_us"], method,
                              json.dumps(path, ensure_ascii=False, separators=(",", ":")),
                              json.dumps(record["errors"], ensure_ascii=False,
                                         separators=(",", ":"))))
                self.assertEqual(line, rebuilt.encode())


if __name__ == "__main__":
    unittest.main()
