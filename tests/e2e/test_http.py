"""The HTTP layer of build/tally as a client meets it: request bodies, pipelining, listening."""
import socket
import unittest

from harness import ServiceTestCase, free_port_everywhere, read_response

TASK = b'{"tid": 0, "name": "Run", "points": 5}'
ECHOED = b'{\n    "tid": 0,\n    "name": "Run",\n    "points": 5\n}'


class Bodies(ServiceTestCase):
    def test_continue_and_chunked_bodies_reach_the_handler(self):
        service = self.start_service()
        with service.connect() as s:
            s.sendall(b"POST /addTask HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(TASK))
            interim = b""
            while not interim.endswith(b"\r\n\r\n"):
                interim += s.recv(1)
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(TASK)
            answer = read_response(s)
            self.assertEqual((answer.status, answer.body), (200, ECHOED))

            chunked = b"".join(b"%x\r\n%s\r\n" % (len(TASK[i:i + 7]), TASK[i:i + 7])
                               for i in range(0, len(TASK), 7))
            s.sendall(b"POST /addTask HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      chunked + b"0\r\n\r\n")
            answer = read_response(s)
            self.assertEqual((answer.status, answer.body), (200, ECHOED))
        self.assertEqual(service.query("SELECT name, points FROM activities"),
                         [("Run", 5), ("Run", 5)])

    def test_pipelined_requests_are_answered_in_order(self):
        service = self.start_service()
        with service.connect() as s:
            s.sendall(b"GET /getTasks HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"POST /addTask HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                      b"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                      % (len(TASK), TASK))
            wire = b""
            while True:  # the last request closes the connection
                chunk = s.recv(65536)
                if not chunk:
                    break
                wire += chunk
        answers = []
        for head_request in (False, True, False, False):
            head, wire = wire.split(b"\r\n\r\n", 1)
            length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
            body_size = 0 if head_request else length
            answers.append((int(head[9:12]), wire[:body_size]))
            wire = wire[body_size:]
        self.assertEqual(wire, b"")
        self.assertEqual(answers, [(200, b'{\n    "tasks": null\n}'), (404, b""), (200, ECHOED),
                                   (404, b"404 page not found")])


class Listening(ServiceTestCase):
    def test_an_empty_host_listens_on_ipv4_and_ipv6(self):
        port = free_port_everywhere()
        service = self.start_service(port=port, args=["-port", ":%d" % port])
        self.assertEqual(service.request("GET", "/getTasks").status, 200)
        try:
            with socket.create_connection(("::1", port), timeout=10) as s:
                s.sendall(b"GET /getTasks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertEqual(read_response(s).status, 200)
        except OSError as failure:
            self.skipTest("no IPv6 loopback here: %s" % failure)
        log = service.wait_output(lambda d: d.count(b"/getTasks") >= 2)
        self.assertIn(b" 127.0.0.1 |", log)  # the mapped address in its IPv4 form
        self.assertIn(b" ::1 |", log)


if __name__ == "__main__":
    unittest.main()
