"""The request pipeline seen from outside: access log, unmatched requests, framing."""
import re
import socket
import struct
import threading
import time
import unittest

from harness import ACCESS_LINE, ServiceTestCase, sqlite_only

MANY_TASKS = "INSERT INTO activities (name, points) VALUES " + ", ".join(
    "('activity number %d', %d)" % (n, n) for n in range(100)) + ";"


def log_lines(service, count):
    out = service.wait_output(lambda d: d.count(b"\n") >= count)
    return out.splitlines()


class AccessLog(ServiceTestCase):
    def test_line_format(self):
        service = self.start_service()
        service.request("GET", "/getTasks?x=1&y=%22")
        [line] = log_lines(service, 1)
        match = ACCESS_LINE.match(line)
        self.assertIsNotNone(match, line)
        _, status, latency, client, method, path = match.groups()
        self.assertEqual(status, b"200")
        self.assertEqual(len(latency.decode()), 13)
        self.assertRegex(latency.decode().strip(), r"^\d+(\.\d+)?(ns|µs|ms|s)$")
        self.assertEqual(client, b"      127.0.0.1")
        self.assertEqual(method, b"GET    ")
        self.assertEqual(path, b'"/getTasks?x=1&y=%22"')

    def test_path_quoting(self):
        service = self.start_service()
        service.request("GET", "/a%22b%09c%C3%A9%5C%7F")
        [line] = log_lines(service, 1)
        self.assertTrue(line.endswith(b'| GET      "/a\\"b\\tc\xc3\xa9\\\\\\x7f"'), line)
        self.assertIn(b"| 404 |", line)

    def test_concurrent_lines_never_interleave(self):
        service = self.start_service()
        threads, per_thread = 16, 25

        def worker():
            for _ in range(per_thread):
                service.request("GET", "/getTasks")

        workers = [threading.Thread(target=worker) for _ in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        lines = log_lines(service, threads * per_thread)
        self.assertEqual(len(lines), threads * per_thread)
        for line in lines:
            self.assertIsNotNone(ACCESS_LINE.match(line), line)

    def test_forwarded_addresses_only_from_trusted_networks(self):
        cases = [("", {"X-Forwarded-For": "10.1.2.3"}, b"127.0.0.1"),
                 ("127.0.0.1", {"X-Forwarded-For": "10.1.2.3, 10.4.5.6"}, b"10.4.5.6"),
                 ("127.0.0.0/8,10.0.0.0/8", {"X-Forwarded-For": "10.1.2.3, 10.4.5.6"}, b"10.1.2.3"),
                 ("127.0.0.1", {"X-Forwarded-For": "10.1.2.3, bogus", "X-Real-IP": "10.9.9.9"},
                  b"10.9.9.9")]
        for trusted, headers, client in cases:
            with self.subTest(trusted=trusted, headers=headers):
                service = self.start_service(env={"TALLY_TRUSTED_PROXIES": trusted})
                service.request("GET", "/getTasks", headers=headers)
                [line] = log_lines(service, 1)
                self.assertEqual(ACCESS_LINE.match(line).group(4).strip(), client)


class Unmatched(ServiceTestCase):
    def test_trailing_slash_redirects(self):
        service = self.start_service(mode=None)
        cases = [("GET", "/getTasks/", {}, 301, "/getTasks"),
                 ("POST", "/login/", {}, 307, "/login"),
                 ("GET", "/frontend", {}, 301, "/frontend/"),
                 ("HEAD", "/frontend", {}, 307, "/frontend/"),
                 ("GET", "/getTasks/?a=1", {}, 301, "/getTasks?a=1"),
                 ("GET", "/getTasks/", {"X-Forwarded-Prefix": "/api"}, 301, "/api/getTasks")]
        before = service.stdout()
        for method, target, headers, status, location in cases:
            with self.subTest(method=method, target=target):
                response = service.request(method, target, headers=headers)
                self.assertEqual(response.status, status)
                self.assertEqual(response.header("Location"), location)
                if method == "GET":
                    self.assertEqual(response.header("Content-Type"), "text/html; charset=utf-8")
                    self.assertEqual(response.body, b'<a href="%s">Moved Permanently</a>.\n\n'
                                     % location.encode())
                elif method == "POST":
                    self.assertIsNone(response.header("Content-Type"))
                    self.assertEqual(response.body, b"")
        after = service.stdout()[len(before):]
        self.assertNotIn(b"[TALLY] ", after, "redirects write no access-log line")
        self.assertIn(b"[TALLY-debug] redirecting request 301: /getTasks --> /getTasks\n", after)

    def test_404_through_the_pipeline(self):
        service = self.start_service()
        cases = [("GET", "/login"), ("DELETE", "/getTasks"), ("HEAD", "/getTasks"), ("HEAD", "/"),
                 ("GET", "//getTasks"), ("GET", "/GETTASKS"), ("GET", "/x/"),
                 ("PATCH", "/nothing")]
        for method, target in cases:
            with self.subTest(method=method, target=target):
                response = service.request(method, target)
                self.assertEqual(response.status, 404)
                self.assertEqual(response.header("Content-Type"), "text/plain")
                self.assertEqual(response.body, b"" if method == "HEAD" else b"404 page not found")
        lines = log_lines(service, len(cases))
        self.assertEqual(len(lines), len(cases))
        self.assertTrue(all(b"| 404 |" in line for line in lines))


class Framing(ServiceTestCase):
    @sqlite_only("readers there do not wait for the lock that holds the answer back")
    def test_a_long_answer_cut_off_by_the_client_shows_the_failed_write(self):
        service = self.start_service(sql=MANY_TASKS * 3)
        with service.write_lock():
            client = service.connect()
            client.sendall(b"GET /getTasks HTTP/1.1\r\nHost: x\r\n\r\n")
            local = "%s:%d" % client.getsockname()
            time.sleep(1)  # the service has read the request and waits for the lock
            # Closing with a zero linger time resets the connection.
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()
        access, failure = log_lines(service, 2)
        self.assertIn(b"| 200 |", access)
        self.assertRegex(failure, rb"^Error #01: write tcp 127\.0\.0\.1:\d+->" +
                         re.escape(local.encode()) + rb": write: (connection reset by peer|broken pipe)$")
        self.assertEqual(len(service.stdout().splitlines()), 2)

    def test_long_answers_are_chunked_or_close_delimited(self):
        service = self.start_service(sql=MANY_TASKS)
        http11 = service.request("GET", "/getTasks")
        self.assertEqual(http11.header("Transfer-Encoding"), "chunked")
        self.assertIsNone(http11.header("Content-Length"))
        http10 = service.request("GET", "/getTasks", version="HTTP/1.0")
        self.assertIsNone(http10.header("Transfer-Encoding"))
        self.assertIsNone(http10.header("Content-Length"))
        self.assertEqual(http10.body, http11.body)
        self.assertGreater(len(http11.body), 2048)
        self.assertIsNotNone(http11.header("Date"))

    def test_keep_alive_and_bad_requests(self):
        service = self.start_service()
        with service.connect() as s:
            from harness import read_response
            for _ in range(3):
                s.sendall(b"GET /getTasks HTTP/1.1\r\nHost: x\r\n\r\n")
                response = read_response(s)
                self.assertEqual(response.status, 200)
                self.assertEqual(response.header("Content-Length"), str(len(response.body)))
            s.sendall(b"GARBAGE\r\n\r\n")
            self.assertEqual(read_response(s).status, 400)
        big = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1024 * 1024 + 10) + b"\r\n\r\n"
        with service.connect() as s:
            try:
                s.sendall(big)
            except OSError:
                pass
            from harness import read_response
            self.assertEqual(read_response(s).status, 431)
        self.assertEqual(service.request("GET", "/getTasks").status, 200)


if __name__ == "__main__":
    unittest.main()
