"""Edges of the service shell seen from outside: failure recovery."""
import os
import unittest

from harness import ACCESS_LINE, DEFAULT_INDEX, ServiceTestCase


class Recovery(ServiceTestCase):
    def test_a_failure_that_only_mentions_a_broken_pipe_answers_500(self):
        # The reload error names the template file, whose name reads like a lost client.
        service = self.start_service(mode=None, frontend={"index.html": DEFAULT_INDEX,
                                                          "broken pipe": "ok\n"})
        with open(os.path.join(service.dir, "frontend", "broken pipe"), "w") as f:
            f.write("{{ nope\n")
        response = service.request("GET", "/")
        self.assertEqual(response.status, 500)
        self.assertEqual(response.body, b"")
        err = service.wait_output(lambda d: b"\x1b[0m\n" in d, stream="stderr")
        self.assertIn(b" panic recovered:\nGET / HTTP/1.1\r\n", err)
        self.assertIn(b"\r\n\r\n\ntemplate: broken pipe:1:", err)
        out = service.wait_output(lambda d: b"[TALLY] " in d)
        access = out[out.index(b"[TALLY] "):].splitlines()
        self.assertEqual(ACCESS_LINE.match(access[0]).group(2), b"500")
        self.assertEqual(len(access), 1, "no error line for an answered failure")

    def test_the_request_dump_escapes_c1_controls(self):
        # A raw 0x9B and its UTF-8 form both act as the 8-bit CSI on some terminals.
        service = self.start_service(mode=None, sql="DROP TABLE activities;")
        value = (b"\x9b31m \xc2\x9b31m \xc2\x80\xc2\x9f \x80\x9f \xc3\xa9 \xd1\x9b \xc2\xa0 "
                 b"\xe2\x80\xa8 \xff \\x9b")
        shown = (b"\\x9b31m \\u009b31m \\u0080\\u009f \\x80\\x9f \xc3\xa9 \xd1\x9b \xc2\xa0 "
                 b"\xe2\x80\xa8 \xff \\x9b")
        response = service.exchange(b"GET /getTasks?\x9b\xc2\x85 HTTP/1.1\r\nHost: x\r\n"
                                    b"X-Csi: " + value + b"\r\nConnection: close\r\n\r\n")
        self.assertEqual(response.status, 500)
        err = service.wait_output(lambda d: b"\x1b[0m\n" in d, stream="stderr")
        self.assertIn(b" panic recovered:\nGET /getTasks?\\x9b\\u0085 HTTP/1.1\r\nHost: x\r\n"
                      b"Connection: close\r\nX-Csi: " + shown + b"\r\n\r\n\nno such table", err)


if __name__ == "__main__":
    unittest.main()
