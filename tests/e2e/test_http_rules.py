"""Where the request syntax is strict: Host fields, folded lines, empty lines before a request,
minor versions, and the plain answers that refuse a request."""
import re
import unittest

from harness import ServiceTestCase

DATE = re.compile(rb"\r\nDate: ([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)\r\n")
REFUSED = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
           b"Date: *\r\nConnection: close\r\n\r\n400 Bad Request")
TOO_LARGE = (b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
             b"Content-Type: text/plain; charset=utf-8\r\nDate: *\r\nConnection: close\r\n\r\n"
             b"431 Request Header Fields Too Large")
TASKS = b'{\n    "tasks": null\n}'


def read_to_close(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def read_until(sock, ending):
    """Reads until the data ends with `ending` or the server closes."""
    data = b""
    while not data.endswith(ending):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def dateless(wire):
    """The wire with the value of its one well-formed Date field replaced by "*"."""
    dates = DATE.findall(wire)
    if len(dates) != 1:
        raise AssertionError("not one Date field: %r" % wire)
    return DATE.sub(b"\r\nDate: *\r\n", wire)


class HostField(ServiceTestCase):
    def test_http11_needs_one_valid_host(self):
        service = self.start_service()
        refused = [b"GET /getTasks HTTP/1.1\r\n\r\n",
                   b"GET /getTasks HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
                   b"GET /getTasks HTTP/1.1\r\nHost: a\r\nX: y\r\nhost: b\r\n\r\n",
                   b"GET /getTasks HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
                   b"GET http://a/getTasks HTTP/1.1\r\n\r\n",
                   b"GET /getTasks HTTP/1.2\r\n\r\n"]
        refused += [b"GET /getTasks HTTP/1.1\r\nHost: %s\r\n\r\n" % value for value in [
            b"a b", b"a/b", b"a?b", b"a#b", b"user@a", b"a:b", b"a:80:80", b"a%zz", b"a%4",
            b"[::1", b"[::1]x", b"[::1]:b", b"[zz::1]", b"::1", b"\xc3\xa9", b"a\\b", b"a\"b",
            b"[v1]", b"<a>"]]
        for raw in refused:
            with self.subTest(raw=raw):
                with service.connect() as s:
                    s.sendall(raw)
                    self.assertEqual(dateless(read_to_close(s)), REFUSED)
        served = [b"GET /getTasks HTTP/1.0\r\n\r\n",
                  b"GET /getTasks HTTP/1.0\r\nHost: a\r\n\r\n",
                  b"GET http://a/getTasks HTTP/1.1\r\nHost: b\r\n\r\n"]
        served += [b"GET /getTasks HTTP/1.1\r\nHost: %s\r\n\r\n" % value for value in [
            b"", b"127.0.0.1:8080", b"example.com", b"EXAMPLE.com.", b"a:", b"xn--bcher-kva.ch",
            b"a%20b", b"a-b_c~d!$&'()*+,;=e", b"[::1]", b"[::1]:80", b"[::ffff:1.2.3.4]",
            b"[v1.x:y]", b"  a  "]]
        for raw in served:
            with self.subTest(raw=raw):
                with service.connect() as s:
                    s.sendall(raw.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
                    wire = read_to_close(s)
                    self.assertTrue(wire.startswith(b"HTTP/1.1 200 OK\r\n"), wire)
                    self.assertTrue(wire.endswith(b"\r\n\r\n" + TASKS), wire)


class FramingRules(ServiceTestCase):
    def test_folded_lines_are_refused(self):
        service = self.start_service()
        for raw in [b"GET /getTasks HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n",
                    b"GET /getTasks HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n",
                    b"GET /getTasks HTTP/1.1\r\nX-A: a\r\n Host: x\r\n\r\n",
                    b"POST /addTask HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 2\r\n\r\n{}",
                    b"POST /addTask HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n \r\n\r\n{}"]:
            with self.subTest(raw=raw):
                with service.connect() as s:
                    s.sendall(raw)
                    self.assertEqual(dateless(read_to_close(s)), REFUSED)
        self.assertEqual(service.query("SELECT count(*) FROM activities"), [(0,)])

    def test_a_few_empty_lines_before_a_request_are_skipped(self):
        service = self.start_service()
        request = b"GET /getTasks HTTP/1.1\r\nHost: x\r\n\r\n"
        with service.connect() as s:
            # Each empty line sent on its own, then the request, then the same on a connection
            # that has already carried a request.
            for leading in (b"\r\n", b"\r\n" * 4):
                for piece in [leading[i:i + 1] for i in range(len(leading))] + [request]:
                    s.sendall(piece)
                wire = read_until(s, TASKS)
                self.assertTrue(wire.startswith(b"HTTP/1.1 200 OK\r\n"), wire)
        for raw in [b"\r\n" * 5 + request, b"\n" + request, b" \r\n" + request,
                    b"\r\n\r\n\r\n\r\n\r\n"]:
            with self.subTest(raw=raw):
                with service.connect() as s:
                    s.sendall(raw)
                    self.assertEqual(dateless(read_to_close(s)), REFUSED)

    def test_later_minor_versions_are_served_as_http11(self):
        service = self.start_service(sql="INSERT INTO activities VALUES (1, '%s', 1);" % ("x" * 3000))
        for version in (b"1.2", b"1.9"):
            with self.subTest(version=version):
                with service.connect() as s:
                    # Keep-alive by default, and a long answer is chunked: both as for 1.1.
                    s.sendall(b"GET /getTasks HTTP/%s\r\nHost: x\r\n\r\n" % version)
                    wire = read_until(s, b"\r\n0\r\n\r\n")
                    self.assertTrue(wire.startswith(b"HTTP/1.1 200 OK\r\n"), wire[:200])
                    self.assertIn(b"\r\nTransfer-Encoding: chunked\r\n", wire)
                    self.assertNotIn(b"Connection:", wire)
                    s.sendall(b"GET /nothing HTTP/%s\r\nHost: x\r\nConnection: close\r\n\r\n"
                              % version)
                    self.assertTrue(read_to_close(s).endswith(b"\r\n\r\n404 page not found"))
        for version in (b"2.0", b"0.9", b"1.10", b"1.x"):
            with self.subTest(version=version):
                with service.connect() as s:
                    s.sendall(b"GET /getTasks HTTP/%s\r\nHost: x\r\n\r\n" % version)
                    self.assertEqual(dateless(read_to_close(s)), REFUSED)

    def test_an_oversized_header_block_is_refused_with_a_date(self):
        service = self.start_service()
        with service.connect() as s:
            try:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n")
            except OSError:
                pass  # the answer may come, and the connection close, before all was sent
            self.assertEqual(dateless(read_to_close(s)), TOO_LARGE)


if __name__ == "__main__":
    unittest.main()
