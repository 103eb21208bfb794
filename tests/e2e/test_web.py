"""The start page and the static files of the front end, seen from outside."""
import calendar
import os
import time
import unittest
import urllib.parse

from harness import ServiceTestCase, read_response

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

    def test_redirects_percent_encode_the_name(self):
        # Subdirectories stop start-up, so the entries are made once the service runs.
        service = self.start_service(frontend=FILES)
        root = os.path.join(service.dir, "frontend").encode()
        names = [(b"q?x", b"q%3Fx"), (b"a b", b"a%20b"), (b"50%", b"50%25"), (b"h#t", b"h%23t"),
                 (b"\xc3\xa9", b"%C3%A9"), (b"\xff", b"%FF"), (b"a:b", b"a%3Ab"),
                 (b"t\tb", b"t%09b"), (b"c\x7f\x01", b"c%7F%01"), (b"a\\b", b"a%5Cb"),
                 (b'<"^`{|}>[]', b"%3C%22%5E%60%7B%7C%7D%3E%5B%5D"),
                 (b"x-y_z.~!$&'()*+,;=@", b"x-y_z.~!$&'()*+,;=@")]
        for name, encoded in names:
            with self.subTest(name=name):
                os.mkdir(os.path.join(root, name))
                with open(os.path.join(root, name, b"index.html"), "wb") as f:
                    f.write(b"dir " + name)
                with open(os.path.join(root, name + b".txt"), "wb") as f:
                    f.write(b"file " + name)
                quoted = urllib.parse.quote(name, safe="")
                for target, location, body in [
                        ("/frontend/" + quoted, encoded + b"/", b"dir " + name),
                        ("/frontend/" + quoted + "?k=v", encoded + b"/?k=v", b"dir " + name),
                        ("/frontend/%s.txt/" % quoted, b"../" + encoded + b".txt",
                         b"file " + name)]:
                    response = service.exchange(b"GET %s HTTP/1.1\r\nHost: x\r\n"
                                                b"Connection: close\r\n\r\n" % target.encode())
                    self.assertEqual((response.status, response.header("Location").encode(
                        "latin-1")), (301, location))
                    # Following the redirect leads back to the same entry.
                    followed = urllib.parse.urljoin("http://x" + target, location.decode())
                    self.assertTrue(followed.startswith("http://x/frontend/"), followed)
                    response = service.exchange(b"GET %s HTTP/1.1\r\nHost: x\r\n"
                                                b"Connection: close\r\n\r\n"
                                                % followed[len("http://x"):].encode())
                    self.assertEqual((response.status, response.body), (200, body))

    def test_an_index_that_is_a_directory_does_not_count(self):
        service = self.start_service(frontend=FILES)
        listed = os.path.join(service.dir, "frontend", "listed")
        os.makedirs(os.path.join(listed, "index.html"))
        old = calendar.timegm((2001, 1, 1, 0, 0, 0))
        new = calendar.timegm((2020, 1, 1, 0, 0, 0))
        os.utime(os.path.join(listed, "index.html"), (old, old))
        os.utime(listed, (new, new))
        listing = (404, "Wed, 01 Jan 2020 00:00:00 GMT", b"<pre>\n</pre>\n")
        response = service.request("GET", "/frontend/listed/")
        self.assertEqual((response.status, response.header("Last-Modified"), response.body),
                         listing)
        response = service.request("GET", "/frontend/listed/",
                                   headers={"If-Modified-Since": "Mon, 01 Jan 2010 00:00:00 GMT"})
        self.assertEqual((response.status, response.header("Last-Modified"), response.body),
                         listing)
        response = service.request("GET", "/frontend/listed/",
                                   headers={"If-Modified-Since": "Wed, 01 Jan 2020 00:00:00 GMT"})
        self.assertEqual(response.status, 304)

    def test_at_the_descriptor_limit_an_open_answers_500_and_is_reported(self):
        # Each kept-alive connection holds a descriptor; the one that takes the last free
        # descriptor leaves none for opening the file.
        limit = 64
        service = self.start_service(frontend=FILES, nofile=limit,
                                     sql="DROP TABLE activities;")
        with open("/proc/%d/maps" % service.process.pid) as maps:
            if "libubsan" in maps.read():
                self.skipTest("UBSan's type checks open a pipe, and report falsely without one")
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(limit):
            held.append(service.connect())
            held[-1].sendall(b"GET /frontend/app.js HTTP/1.1\r\nHost: x\r\n\r\n")
            response = read_response(held[-1])
            if response.status != 200:
                break
        self.assertEqual((response.status, response.body), (500, b""))
        err = service.wait_output(lambda d: b"\x1b[0m\n" in d, stream="stderr")
        self.assertIn(b"[Recovery]", err)
        self.assertIn(b"./frontend/app.js: too many open files\n", err)
        log = service.wait_output(lambda d: d.count(b"\n") >= len(held))
        self.assertIn(b"| 500 |", log.splitlines()[-1])
        # Once descriptors are free again, files are found and missing ones are not.
        for s in held:
            s.close()
        fds = "/proc/%d/fd" % service.process.pid
        deadline = time.time() + 10
        while len(os.listdir(fds)) > limit // 2 and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual(service.request("GET", "/frontend/app.js").status, 200)
        self.assertEqual(service.request("GET", "/frontend/missing.png").status, 404)
        # The first report came with no descriptor to read the stack's debug information;
        # later reports still show where a failure arose.
        self.assertEqual(service.request("GET", "/getTasks").status, 500)
        err = service.wait_output(lambda d: d.count(b"\x1b[0m\n") >= 2, stream="stderr")
        later = err[err.rindex(b"no such table: activities\n"):]
        self.assertRegex(later,
                         rb"^no such table: activities\n\S+\.(cpp|h):\d+ \(0x[0-9a-f]+\)\n")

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
