"""The start page and the static files of the front end, seen from outside."""
import os
import time
import unittest

from harness import ServiceTestCase

PAGE = ("<!DOCTYPE html>\n<!-- a comment -->\n<title>t</title>\n<p>1 < 2</p>\n"
        "<script>var a = 1; /* block */ // line\n</script>\n")
RENDERED = b"<!DOCTYPE html>\n\n<title>t</title>\n<p>1 &lt; 2</p>\n<script>var a = 1;   \n</script>\n"
APP_JS = "console.log('tally');\n" * 50
FILES = {"index.html": PAGE, "app.js": APP_JS, "notes.txt": "plain words\n",
         "blob": b"\x89PNG\r\n\x1a\n" + b"\x00" * 40, "hundred.bin": bytes(range(100))}


class StartPage(ServiceTestCase):
    def test_rendered_page(self):
        service = self.start_service(frontend=FILES)
        response = service.request("GET", "/")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(response.body, RENDERED)
        self.assertEqual(service.request("HEAD", "/").status, 404)

    def test_release_keeps_the_set_and_debug_rereads_it(self):
        for mode, after_edit in [("release", RENDERED), (None, b"<p>new</p>")]:
            with self.subTest(mode=mode):
                service = self.start_service(frontend=FILES, mode=mode)
                with open(os.path.join(service.dir, "frontend", "index.html"), "w") as f:
                    f.write("<p>new</p>")
                self.assertEqual(service.request("GET", "/").body, after_edit)
                self.assertEqual(service.request("GET", "/frontend/").body, b"<p>new</p>")

    def test_debug_syntax_error_after_start_up_answers_500(self):
        service = self.start_service(frontend=FILES, mode=None)
        with open(os.path.join(service.dir, "frontend", "app.js"), "w") as f:
            f.write("{{end}}")
        response = service.request("GET", "/")
        self.assertEqual((response.status, response.body), (500, b""))
        err = service.wait_output(lambda d: b"app.js" in d, stream="stderr")
        self.assertIn(b"[Recovery]", err)
        self.assertEqual(service.request("GET", "/frontend/app.js").body, b"{{end}}")


class StaticFiles(ServiceTestCase):
    def test_file_headers_and_head(self):
        service = self.start_service(frontend=FILES)
        response = service.request("GET", "/frontend/app.js")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.body, APP_JS.encode())
        self.assertEqual(response.header("Content-Type"), "text/javascript; charset=utf-8")
        self.assertEqual(response.header("Accept-Ranges"), "bytes")
        self.assertEqual(response.header("Content-Length"), str(len(APP_JS)))
        self.assertRegex(response.header("Last-Modified"),
                         r"^[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT$")
        head = service.request("HEAD", "/frontend/app.js")
        self.assertEqual((head.status, head.body), (200, b""))
        for name in ["Content-Type", "Accept-Ranges", "Content-Length", "Last-Modified"]:
            self.assertEqual(head.header(name), response.header(name), name)

    def test_missing_files_and_traversal(self):
        service = self.start_service(frontend=FILES)
        with open(os.path.join(service.dir, "secret.txt"), "w") as f:
            f.write("secret")
        cases = [("/frontend/missing.png", 404, b""),
                 ("/frontend/../secret.txt", 404, b""),
                 ("/frontend/%2e%2e/secret.txt", 404, b""),
                 ("/frontend/..%2fsecret.txt", 404, b""),
                 ("/frontend/../notes.txt", 200, b"plain words\n"),
                 ("/frontend/%2e%2e/%2e%2e/frontend/notes.txt", 404, b"")]
        for target, status, body in cases:
            with self.subTest(target=target):
                response = service.exchange(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close"
                                             "\r\n\r\n" % target).encode())
                self.assertEqual((response.status, response.body), (status, body))
                if status == 404:
                    self.assertIsNone(response.header("Content-Type"))
        self.assertEqual(service.request("POST", "/frontend/app.js").body, b"404 page not found")

    def test_redirects(self):
        service = self.start_service(frontend=FILES)
        cases = [("/frontend/index.html", "./"), ("/frontend/index.html?x=1", "./?x=1"),
                 ("/frontend/app.js/", "../app.js")]
        for target, location in cases:
            with self.subTest(target=target):
                response = service.request("GET", target)
                self.assertEqual((response.status, response.header("Location")), (301, location))
        page = service.request("GET", "/frontend/")
        self.assertEqual((page.status, page.body), (200, PAGE.encode()))

    def test_conditional_and_range_requests(self):
        service = self.start_service(frontend=FILES)
        modified = service.request("GET", "/frontend/hundred.bin").header("Last-Modified")
        cases = [({"If-Modified-Since": modified}, 304, b""),
                 ({"If-None-Match": "*"}, 304, b""),
                 ({"If-Match": '"tag"'}, 412, b""),
                 ({"Range": "bytes=0-9"}, 206, bytes(range(10))),
                 ({"Range": "bytes=-5"}, 206, bytes(range(95, 100))),
                 ({"Range": "bytes=200-300"}, 416, b"invalid range: failed to overlap\n"),
                 ({"Range": "bytes=0-9", "If-Range": modified}, 206, bytes(range(10))),
                 ({"Range": "bytes=0-9", "If-Range": "Mon, 01 Jan 2001 00:00:00 GMT"}, 200,
                  bytes(range(100)))]
        for headers, status, body in cases:
            with self.subTest(headers=headers):
                response = service.request("GET", "/frontend/hundred.bin", headers=headers)
                self.assertEqual((response.status, response.body), (status, body))
        ranged = service.request("GET", "/frontend/hundred.bin", headers={"Range": "bytes=0-9"})
        self.assertEqual(ranged.header("Content-Range"), "bytes 0-9/100")
        refused = service.request("GET", "/frontend/hundred.bin", headers={"Range": "bytes=200-"})
        self.assertEqual(refused.header("Content-Range"), "bytes */100")
        multi = service.request("GET", "/frontend/hundred.bin",
                                headers={"Range": "bytes=0-1,10-11"})
        self.assertEqual(multi.status, 206)
        self.assertTrue(multi.header("Content-Type").startswith("multipart/byteranges; boundary="))
        self.assertIn(b"Content-Range: bytes 10-11/100", multi.body)

    def test_sniffed_content_types(self):
        service = self.start_service(frontend=FILES)
        self.assertEqual(service.request("GET", "/frontend/blob").header("Content-Type"),
                         "image/png")
        self.assertEqual(service.request("GET", "/frontend/notes.txt").header("Content-Type"),
                         "text/plain; charset=utf-8")


if __name__ == "__main__":
    unittest.main()
