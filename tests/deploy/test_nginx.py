"""deploy/nginx.conf in front of a real tally: a copy of the file with test ports and a
throw-away certificate, run by an unprivileged nginx with its own pid, log and temp paths.

Clients connect from 127.0.0.2, while nginx reaches tally from 127.0.0.1, the one trusted
proxy: so the address in tally's access log shows whose word it took.
"""
import gzip
import http.client
import http.server
import json
import os
import re
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "e2e"))
from harness import ACCESS_LINE, ROOT, Service, free_port  # noqa: E402

CONF = os.environ.get("TALLY_NGINX_CONF", os.path.join(ROOT, "deploy", "nginx.conf"))
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
CLIENT = "127.0.0.2"
IDLE_CONNECTIONS = 2000


def shipped_frontend():
    files = {}
    directory = os.path.join(ROOT, "frontend")
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as f:
            files[name] = f.read()
    return files


def setting(name):
    """A size or time of the deployed file in bytes or seconds (16k, 10s)."""
    with open(CONF) as f:
        match = re.search(r"^\s*%s (\d+)([ks]?);" % name, f.read(), re.M)
    number, unit = int(match.group(1)), match.group(2)
    return number * 1024 if unit == "k" else number


def substitute(text, replacements):
    """Replaces each original exactly once, so that the test notices when the file changes."""
    for original, replacement in replacements:
        if text.count(original) != 1:
            raise AssertionError("%r should occur once in %s" % (original, CONF))
        text = text.replace(original, replacement)
    return text


class Proxy:
    """nginx with the deployed file in a temporary prefix, in front of service (or of every
    port in `ports`, each with `server_options`)."""

    def __init__(self, service, ports=None, server_options=""):
        self.dir = tempfile.mkdtemp(prefix="tally-nginx-")
        self.https_port = free_port()
        self.http_port = free_port()
        self.cert = os.path.join(self.dir, "cert.pem")
        key = os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", self.cert],
                       check=True, capture_output=True)
        with open(CONF) as f:
            site = f.read()
        site = "\n".join(line for line in site.split("\n") if "listen [::]:" not in line)
        site = substitute(site, [
            ("listen 80;", "listen 127.0.0.1:%d;" % self.http_port),
            ("listen 443 ssl;", "listen 127.0.0.1:%d ssl;" % self.https_port),
            ("server 127.0.0.1:8080;", "\n    ".join(
                "server 127.0.0.1:%d%s;" % (port, server_options)
                for port in (ports or [service.port]))),
            ("/etc/ssl/certs/tally.example.org.pem", self.cert),
            ("/etc/ssl/private/tally.example.org.key", key)])
        with open(os.path.join(self.dir, "tally.conf"), "w") as f:
            f.write(site)
        # The parts of a host's nginx.conf that an unprivileged nginx needs for itself. As root,
        # workers stay root, since the temporary prefix is the current user's alone.
        temp = "".join("    %s_temp_path %s;\n" % (kind, os.path.join(self.dir, kind))
                       for kind in ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"])
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write("daemon off;\nworker_processes 1;\nworker_rlimit_nofile 8192;\n"
                    "pid %s;\nerror_log %s info;\n%s"
                    "events { worker_connections 4096; }\n"
                    "http {\n    access_log %s;\n%s    include %s;\n}\n" % (
                        os.path.join(self.dir, "nginx.pid"),
                        os.path.join(self.dir, "error.log"),
                        "user root;\n" if os.geteuid() == 0 else "",
                        os.path.join(self.dir, "access.log"), temp,
                        os.path.join(self.dir, "tally.conf")))
        self.process = None

    def start(self):
        self.output = open(os.path.join(self.dir, "output.txt"), "wb")
        self.process = subprocess.Popen(
            [NGINX, "-p", self.dir, "-c", os.path.join(self.dir, "nginx.conf"),
             "-e", os.path.join(self.dir, "error.log")],
            stdout=self.output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 10
        while True:
            if self.process.poll() is not None:
                raise AssertionError("nginx exited: %s %s" % (self.read("output.txt"),
                                                              self.read("error.log")))
            try:
                socket.create_connection(("127.0.0.1", self.https_port), timeout=0.2).close()
                return self
            except OSError:
                if time.time() > deadline:
                    raise AssertionError("nginx did not listen")
                time.sleep(0.05)

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name), "rb") as f:
                return f.read()
        except OSError:
            return b""

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.output.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def tls(self):
        return ssl.create_default_context(cafile=self.cert)

    def connect(self, timeout=30.0):
        """A TLS connection from the client address, handshake done."""
        raw = socket.create_connection(("127.0.0.1", self.https_port), timeout=timeout,
                                       source_address=(CLIENT, 0))
        return self.tls().wrap_socket(raw, server_hostname="127.0.0.1")

    def request(self, method, path, body=None, headers=None, client=CLIENT):
        connection = http.client.HTTPSConnection("127.0.0.1", self.https_port, timeout=30,
                                                 context=self.tls(), source_address=(client, 0))
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()


def raise_open_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        return False
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return True


class ThroughNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The idle clients, nginx and tally inherit this: room for 2,000 connections each.
        cls.enough_files = raise_open_file_limit(8192)
        with open(os.path.join(ROOT, "database", "sample.sql")) as f:
            sample = f.read()
        cls.service = Service(sql=sample, frontend=shipped_frontend(), mode="release",
                              env={"TALLY_TRUSTED_PROXIES": "127.0.0.1"}, wal=True)
        cls.proxy = None
        try:
            cls.service.start()
            cls.proxy = Proxy(cls.service)
            cls.proxy.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.proxy:
            cls.proxy.stop()
        cls.service.stop()

    def access_lines(self, path):
        """tally's access-log lines for path (with its query), as regex matches."""
        lines = []
        for line in self.service.stdout().split(b"\n"):
            match = ACCESS_LINE.match(line)
            if match and match.group(6) == b'"%s"' % path.encode():
                lines.append(match)
        return lines

    def wait_access_line(self, path):
        deadline = time.time() + 5
        while not self.access_lines(path) and time.time() < deadline:
            time.sleep(0.02)
        return self.access_lines(path)

    def test_start_page_files_and_every_endpoint_answer_as_without_the_proxy(self):
        for path in ["/", "/getTasks", "/getUserPoints", "/frontend/app.js",
                     "/frontend/style.css", "/nothing-here", "/getTasks/"]:
            with self.subTest(path=path):
                status, headers, body = self.proxy.request("GET", path)
                direct = self.service.request("GET", path)
                self.assertEqual((status, body), (direct.status, direct.body))
                self.assertEqual(headers.get("Content-Type"), direct.header("Content-Type"))
        # nginx itself redirects its location's bare prefix.
        status, headers, _ = self.proxy.request("GET", "/frontend")
        self.assertEqual((status, headers.get("Location")),
                         (301, "https://127.0.0.1:%d/frontend/" % self.proxy.https_port))
        status, headers, body = self.proxy.request(
            "POST", "/login", body=json.dumps({"name": "ann", "password": "ann-pass"}))
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["uid"], 1)
        self.assertEqual(self.proxy.request("POST", "/login", body='{"name": "ann"}')[0], 404)
        added = {"tid": 0, "name": "Water the plants", "points": 2}
        status, _, body = self.proxy.request("POST", "/addTask", body=json.dumps(added))
        self.assertEqual((status, body), (200, json.dumps(added, indent=4).encode()))
        done = {"uid": 2, "tid": 1, "time": "2026-12-21T09:00:00Z", "pointsGained": 5}
        self.assertEqual(self.proxy.request("POST", "/completeTask", body=json.dumps(done))[0],
                         200)
        status, _, body = self.proxy.request("GET", "/getHistory")
        self.assertEqual(status, 200)
        self.assertIn({"user": "ben", "task": "Run 5 km", "time": "2026-12-21T09:00:00Z",
                       "pointsGained": 5}, json.loads(body)["history"])
        self.assertEqual(body, self.service.request("GET", "/getHistory").body)
        self.assertEqual(self.proxy.request("HEAD", "/frontend/app.js")[0], 200)

    def test_a_login_flood_is_refused_while_other_clients_and_endpoints_are_served(self):
        # From an address of its own, so that the other tests' logins keep their allowance.
        flooder, logins = "127.0.0.3", 40
        before = len(self.access_lines("/login"))
        statuses = [None] * logins

        def login(i):
            statuses[i] = self.proxy.request("POST", "/login", '{"name": "nobody"}',
                                             client=flooder)[0]

        threads = [threading.Thread(target=login, args=(i,)) for i in range(logins)]
        for thread in threads:
            thread.start()
        try:
            self.assertEqual(self.proxy.request("GET", "/getTasks")[0], 200)
            self.assertEqual(self.proxy.request("POST", "/login", json.dumps(
                {"name": "ann", "password": "ann-pass"}))[0], 200)
        finally:
            for thread in threads:
                thread.join()
        refused = statuses.count(429) + statuses.count(503)
        self.assertGreaterEqual(refused, logins // 2, statuses)
        self.assertEqual(set(statuses) - {404, 429, 503}, set(), statuses)
        # Only what nginx let through reached tally (the client's login above is one more);
        # an unknown name's line follows its answer.
        expected = before + 1 + logins - statuses.count(429)
        deadline = time.time() + 5
        while len(self.access_lines("/login")) < expected and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(len(self.access_lines("/login")), expected)

    def test_front_end_files_carry_caching_headers_and_revalidate(self):
        status, headers, _ = self.proxy.request("GET", "/frontend/app.js")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Cache-Control"), "public, max-age=300")
        modified = headers.get("Last-Modified")
        self.assertIsNotNone(modified)
        status, _, body = self.proxy.request("GET", "/frontend/app.js",
                                             headers={"If-Modified-Since": modified})
        self.assertEqual((status, body), (304, b""))
        self.assertNotIn("Cache-Control", self.proxy.request("GET", "/getTasks")[1])

    def test_the_report_and_front_end_files_arrive_compressed_and_unpack_to_the_same_bytes(self):
        for n in range(20):  # a report of some kilobytes
            done = {"uid": 1, "tid": 1, "time": "2026-12-22T09:%02d:00Z" % n, "pointsGained": 5}
            self.assertEqual(self.proxy.request("POST", "/completeTask",
                                                body=json.dumps(done))[0], 200)
        gzip_asked = {"Accept-Encoding": "gzip"}
        for path in ["/getHistory", "/getTasks", "/frontend/app.js", "/frontend/style.css",
                     "/frontend/icon.svg"]:
            with self.subTest(path=path):
                status, headers, body = self.proxy.request("GET", path, headers=gzip_asked)
                direct = self.service.request("GET", path)
                self.assertEqual(status, 200)
                if len(direct.body) < setting("gzip_min_length"):
                    self.assertNotIn("Content-Encoding", headers)
                    self.assertEqual(body, direct.body)
                    continue
                self.assertEqual(headers.get("Content-Encoding"), "gzip")
                self.assertEqual(headers.get("Vary"), "Accept-Encoding")
                self.assertEqual(headers.get("Content-Type"), direct.header("Content-Type"))
                self.assertEqual(gzip.decompress(body), direct.body)
                self.assertLess(len(body), len(direct.body))
        self.assertGreater(len(self.service.request("GET", "/getHistory").body), 2048)
        # A client that does not ask for it gets the plain bytes.
        status, headers, body = self.proxy.request("GET", "/getHistory")
        self.assertNotIn("Content-Encoding", headers)
        self.assertEqual(body, self.service.request("GET", "/getHistory").body)
        # Compressed front-end files still revalidate.
        modified = self.proxy.request("GET", "/frontend/app.js", headers=gzip_asked)[1].get(
            "Last-Modified")
        status, _, body = self.proxy.request(
            "GET", "/frontend/app.js", headers=dict(gzip_asked, **{"If-Modified-Since": modified}))
        self.assertEqual((status, body), (304, b""))

    def test_plain_http_is_redirected_to_https(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.proxy.http_port, timeout=30)
        connection.request("GET", "/getTasks?x=1")
        response = connection.getresponse()
        self.assertEqual((response.status, response.getheader("Location")),
                         (301, "https://127.0.0.1/getTasks?x=1"))
        connection.close()

    def test_a_forged_forwarded_address_is_logged_as_the_real_one(self):
        forged = {"X-Forwarded-For": "203.0.113.9", "X-Real-IP": "203.0.113.9"}
        for n, headers in enumerate([{}, forged]):
            with self.subTest(headers=headers):
                path = "/getTasks?forged=%d" % n
                self.assertEqual(self.proxy.request("GET", path, headers=headers)[0], 200)
                lines = self.wait_access_line(path)
                self.assertEqual(len(lines), 1, self.service.stdout())
                self.assertEqual(lines[0].group(4).strip(), CLIENT.encode())

    def test_a_forged_prefix_does_not_reach_redirects(self):
        status, headers, _ = self.proxy.request("GET", "/getTasks/",
                                                headers={"X-Forwarded-Prefix": "/elsewhere"})
        self.assertEqual((status, headers.get("Location")), (301, "/getTasks"))

    def test_an_oversized_body_is_refused_by_the_proxy(self):
        limit = setting("client_max_body_size")
        with self.proxy.connect() as s:
            s.sendall(b"POST /addTask?oversized=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Length: %d\r\n\r\n" % (limit + 1) + b" " * 1000)
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 413 "))
        # A body at the limit still passes.
        body = json.dumps({"tid": 0, "name": "", "points": 1})
        body = body.replace('""', '"%s"' % ("x" * (limit - len(body))))
        self.assertEqual(len(body), limit)
        self.assertEqual(self.proxy.request("POST", "/addTask?fits=1", body=body)[0], 200)
        self.assertEqual(self.wait_access_line("/addTask?fits=1")[0].group(2), b"200")
        self.assertEqual(self.access_lines("/addTask?oversized=1"), [])

    def test_a_half_sent_header_is_closed_by_the_proxy(self):
        # Patience well beyond the file's time-out, and well short of nginx's default of 60 s.
        patience = 3 * setting("client_header_timeout")
        self.assertLess(patience, 60)
        with self.proxy.connect(timeout=patience) as s:
            s.sendall(b"GET /getTasks?half=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            try:
                received = s.recv(4096)
            except (ConnectionResetError, ssl.SSLEOFError):
                received = b""
            except socket.timeout:
                self.fail("the proxy kept a half-sent header open")
        self.assertEqual(received, b"")
        self.assertEqual(self.access_lines("/getTasks?half=1"), [])

    def test_idle_connections_to_the_proxy_cost_the_service_nothing(self):
        if not self.enough_files:
            self.skipTest("the open-file limit is below 8192 here")
        pid = self.service.process.pid

        def held():
            return (len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid)))

        for _ in range(3):
            self.assertEqual(self.proxy.request("GET", "/getTasks")[0], 200)
        before = held()
        idle = []
        try:
            for n in range(IDLE_CONNECTIONS):
                connection = self.proxy.connect()
                idle.append(connection)
                if n % 10 == 0:  # some have been served once and now idle in keep-alive
                    connection.sendall(b"GET /getTasks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    self.assertTrue(connection.recv(65536).startswith(b"HTTP/1.1 200 "))
            self.assertEqual(len(idle), IDLE_CONNECTIONS)
            self.assertEqual(self.proxy.request("GET", "/getUserPoints")[0], 200)
            threads, files = held()
            self.assertLessEqual(threads, before[0])
            self.assertLessEqual(files, before[1])
        finally:
            for connection in idle:
                connection.close()


class RecordingUpstream(http.server.ThreadingHTTPServer):
    """Stands in for tally and keeps what arrives: (client port, request version, headers)."""

    def __init__(self):
        self.received = []
        outer = self

        class handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                outer.received.append((self.client_address[1], self.request_version,
                                       self.headers))
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), handler)
        self.port = self.server_address[1]
        self.daemon_threads = True


class WhatTheUpstreamReceives(unittest.TestCase):
    def test_forwarded_fields_are_the_proxys_and_connections_are_kept_alive(self):
        upstream = RecordingUpstream()
        threading.Thread(target=upstream.serve_forever, daemon=True).start()
        self.addCleanup(upstream.server_close)
        self.addCleanup(upstream.shutdown)
        proxy = Proxy(upstream)
        self.addCleanup(proxy.stop)
        proxy.start()
        forged = {"X-Forwarded-For": "203.0.113.9", "X-Real-IP": "203.0.113.9",
                  "X-Forwarded-Proto": "http", "X-Forwarded-Prefix": "/elsewhere"}
        for _ in range(3):  # each on a connection of its own to the proxy
            self.assertEqual(proxy.request("GET", "/getTasks", headers=forged)[0], 200)
        self.assertEqual(len(upstream.received), 3)
        for _, version, headers in upstream.received:
            self.assertEqual(version, "HTTP/1.1")
            self.assertEqual(headers.get_all("X-Forwarded-For"), [CLIENT])
            self.assertEqual(headers.get_all("X-Real-IP"), [CLIENT])
            self.assertEqual(headers.get_all("X-Forwarded-Proto"), ["https"])
            self.assertIsNone(headers.get("X-Forwarded-Prefix"))
            self.assertIsNone(headers.get("Connection"))
        # One upstream connection carried them all.
        self.assertEqual(len({port for port, _, _ in upstream.received}), 1)


if __name__ == "__main__":
    unittest.main()
