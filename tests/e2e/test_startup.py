"""Start-up: the command line, the run modes, the debug trace and the listener."""
import os
import socket
import time
import unittest

from harness import BINARY, Service, ServiceTestCase, free_port, free_port_everywhere

USAGE = ("Usage of %s:\n  -port string\n    \tdefine the port you want the program to use to "
         "serve (default \"localhost:8080\")\n" % BINARY).encode()
TAG = b"[TALLY-debug] "


def route_line(method, path, handler):
    return TAG + b"%-6s %-25s --> %s (3 handlers)\n" % (method.encode(), path.encode(),
                                                        handler.encode())


JSON_ROUTES = [("POST", "/login", "tally::handlers::login"),
               ("POST", "/completeTask", "tally::handlers::completeTask"),
               ("POST", "/addTask", "tally::handlers::addTask"),
               ("GET", "/getTasks", "tally::handlers::getTasks"),
               ("GET", "/getHistory", "tally::handlers::getHistory"),
               ("GET", "/getUserPoints", "tally::handlers::getUserPoints")]
HEAD_LINES = (TAG + b"[WARNING] Creating an Engine instance with the Logger and Recovery "
              b"middleware already attached.\n\n" +
              TAG + b"[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
              b"production.\n - using env:\texport TALLY_MODE=release\n - using code:\t"
              b"tally::shell::setRunMode(tally::shell::runMode::release)\n\n" +
              b"".join(route_line(*r) for r in JSON_ROUTES))


class CommandLine(unittest.TestCase):
    def run_tally(self, args, mode="test", **kwargs):
        service = Service(args=args, mode=mode, **kwargs)
        self.addCleanup(service.stop)
        return service.run_to_exit()

    def test_help_in_every_spelling(self):
        for flag in ["-h", "--h", "-help", "--help"]:
            with self.subTest(flag=flag):
                self.assertEqual(self.run_tally([flag]), (0, b"", USAGE))

    def test_malformed_command_lines(self):
        cases = [(["-x"], b"flag provided but not defined: -x\n"),
                 (["--x"], b"flag provided but not defined: -x\n"),
                 (["-port"], b"flag needs an argument: -port\n"),
                 (["-=1"], b"bad flag syntax: -=1\n")]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_tally(args, mode=None), (2, b"", message + USAGE))

    def test_unknown_run_mode_ends_start_up_even_when_help_is_asked(self):
        for args in [[], ["-h"]]:
            with self.subTest(args=args):
                self.assertEqual(
                    self.run_tally(args, mode="production"),
                    (2, b"", b"tally mode unknown: production (available mode: debug release "
                             b"test)\n"))

    def assert_listen_failure(self, args, failure_start, reason):
        """Status 1 in every run mode; debug keeps its tagged line, the others print one
        "tally: " line with the same failure text."""
        status, out, err = self.run_tally(args, mode=None)
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith(TAG + b"[ERROR] " + failure_start), err)
        self.assertIn(reason, err)
        self.assertEqual(err.count(b"\n"), 1)
        failure = err[len(TAG + b"[ERROR] "):]
        for mode in ["release", "test"]:
            with self.subTest(mode=mode):
                self.assertEqual(self.run_tally(args, mode=mode), (1, b"", b"tally: " + failure))
        return out

    def test_address_without_port_fails_listening_with_status_1(self):
        out = self.assert_listen_failure(["-port", "8080"], b"listen tcp",
                                         b"missing port in address")
        self.assertTrue(out.endswith(TAG + b"Listening and serving HTTP on 8080\n"), out)

    def test_port_in_use_fails_listening_with_status_1(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            self.assert_listen_failure(["-port", "127.0.0.1:%d" % port],
                                       b"listen tcp 127.0.0.1:%d" % port,
                                       b"address already in use")

    def test_invalid_trusted_proxy_entry_ends_start_up(self):
        status, out, err = self.run_tally([], env={"TALLY_TRUSTED_PROXIES": "10.0.0.0/8,nonsense"})
        self.assertEqual(status, 2)
        self.assertEqual(out, b"")
        self.assertIn(b"nonsense", err)


class AddedSettings(unittest.TestCase):
    def test_a_setting_set_to_the_empty_text_or_without_the_one_it_needs_ends_start_up(self):
        url = "postgresql://u@127.0.0.1:1/x"
        key = "k" * 32
        cases = [({"TALLY_SESSION_KEY": ""}, "TALLY_SESSION_KEY: is shorter than 32 bytes"),
                 ({"TALLY_SESSION_KEY": key, "TALLY_SESSION_SECONDS": ""},
                  'TALLY_SESSION_SECONDS: "" is not a whole number from 1 to 31536000'),
                 ({"TALLY_SESSION_SECONDS": "600"},
                  "TALLY_SESSION_SECONDS: is set without TALLY_SESSION_KEY"),
                 ({"TALLY_POOL_IDLE": ""},
                  'TALLY_POOL_IDLE: "" is not a whole number from 0 to 65536'),
                 ({"TALLY_DATABASE_URL": ""}, "TALLY_DATABASE_URL: is not a valid connection URI"),
                 ({"TALLY_DATABASE_URL": url, "TALLY_DATABASE_READ_URL": ""},
                  "TALLY_DATABASE_READ_URL: is not a valid connection URI"),
                 ({"TALLY_DATABASE_URL": url, "TALLY_DATABASE_POOL": ""},
                  'TALLY_DATABASE_POOL: "" is not a whole number from 1 to 10000'),
                 ({"TALLY_DATABASE_READ_URL": url},
                  "TALLY_DATABASE_READ_URL: is set without TALLY_DATABASE_URL"),
                 ({"TALLY_DATABASE_POOL": "4"},
                  "TALLY_DATABASE_POOL: is set without TALLY_DATABASE_URL"),
                 ({"TALLY_ADMIN_LISTEN": ""}, 'TALLY_ADMIN_LISTEN: "" is not a HOST:PORT address'),
                 ({"TALLY_SHUTDOWN_SECONDS": ""},
                  'TALLY_SHUTDOWN_SECONDS: "" is not a whole number from 1 to 300'),
                 ({"TALLY_ACCESS_LOG": ""}, 'TALLY_ACCESS_LOG: "" is not json'),
                 ({"TALLY_DATABASE_URL": url, "TALLY_DATABASE_READ_URL": url,
                   "TALLY_DATABASE_READ_MAX_LAG": ""},
                  'TALLY_DATABASE_READ_MAX_LAG: "" is not a whole number from 0 to 86400000'),
                 ({"TALLY_IDEMPOTENCY": ""}, 'TALLY_IDEMPOTENCY: "" is neither on nor off')]
        for env, message in cases:
            with self.subTest(env=env):
                service = Service(sql=False, env=env)
                self.addCleanup(service.stop)
                self.assertEqual(service.run_to_exit(), (2, b"", b"tally: %s\n" % message.encode()))


class StartUpTrace(ServiceTestCase):
    def test_debug_trace_is_exact(self):
        service = self.start_service(mode=None)
        listening = TAG + b"Listening and serving HTTP on 127.0.0.1:%d\n" % service.port
        out = service.wait_output(lambda data: data.endswith(listening))
        templates = [TAG + b"Loaded HTML Templates (2): \n\t- \n\t- index.html\n\n",
                     TAG + b"Loaded HTML Templates (2): \n\t- index.html\n\t- \n\n"]
        tail = (route_line("GET", "/", "tally::web::startPage") +
                route_line("GET", "/frontend/*filepath", "tally::web::serveStatic") +
                route_line("HEAD", "/frontend/*filepath", "tally::web::serveStatic") + listening)
        self.assertIn(out, [HEAD_LINES + t + tail for t in templates])
        self.assertEqual(service.stderr(), b"")

    def test_release_and_test_modes_print_nothing_at_start_up(self):
        for mode in ["release", "test"]:
            with self.subTest(mode=mode):
                service = self.start_service(mode=mode)
                self.assertEqual(service.stdout(), b"")
                response = service.request("GET", "/getTasks")
                self.assertEqual(response.status, 200)
                out = service.wait_output(lambda data: data.count(b"\n") >= 1)
                self.assertTrue(out.startswith(b"[TALLY] "), out)
                self.assertEqual(out.count(b"\n"), 1)

    def test_missing_or_bad_frontend_ends_start_up_after_the_json_routes(self):
        cases = [("no directory", False), ("empty directory", None),
                 ("a syntax error", {"index.html": "<p>{{if}}</p>"})]
        for name, frontend in cases:
            with self.subTest(case=name):
                service = Service(mode=None, frontend=frontend)
                self.addCleanup(service.stop)
                if frontend is None:
                    os.remove(os.path.join(service.dir, "frontend", "index.html"))
                status, out, err = service.run_to_exit()
                self.assertEqual(status, 2)
                self.assertEqual(out, HEAD_LINES)
                self.assertNotEqual(err, b"")
        service = Service(mode="test")
        self.addCleanup(service.stop)
        os.mkdir(os.path.join(service.dir, "frontend", "images"))
        status, out, err = service.run_to_exit()
        self.assertEqual((status, out), (2, b""))
        self.assertIn(b"images", err)


def listens_on(pid, port):
    """True when process pid holds a listening TCP socket on port (any address)."""
    inodes = set()
    try:
        descriptors = os.listdir("/proc/%d/fd" % pid)
    except OSError:  # it has just ended
        return False
    for fd in descriptors:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            listening = fields[3] == "0A"
            if listening and int(fields[1].split(":")[1], 16) == port and fields[9] in inodes:
                return True
    return False


def start_on_8080(test, args):
    """Starts a service that listens on port 8080, or skips the test when something else has
    that port, before the start or between the check and the listen."""
    try:
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind(("127.0.0.1", 8080))
    except OSError:
        test.skipTest("port 8080 is taken on this machine")
    service = Service(args=args, port=8080)
    test.addCleanup(service.stop)
    service.start(wait=False)
    # Connecting is no proof: the port may belong to another process. Ask the kernel whose
    # listening socket it is.
    deadline = time.time() + 10
    while time.time() < deadline:
        if service.process.poll() is not None:
            if service.process.returncode == 0 and service.stderr() == b"":
                test.skipTest("port 8080 was taken before tally could listen on it")
            test.fail("tally exited with %s: %r" % (service.process.returncode,
                                                    service.stderr()))
        if listens_on(service.process.pid, 8080):
            return service
        time.sleep(0.02)
    test.fail("tally did not listen on port 8080")


class Listening(ServiceTestCase):
    def test_empty_host_listens_on_ipv4_and_ipv6(self):
        port = free_port_everywhere()
        service = self.start_service(args=["--port=:%d" % port], port=port)
        self.assertEqual(service.request("GET", "/getTasks").status, 200)
        try:
            with socket.create_connection(("::1", port), timeout=5) as s:
                s.sendall(b"GET /getTasks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200 OK\r\n"))
        except OSError as error:
            if "Cannot assign" in str(error) or "unreachable" in str(error):
                self.skipTest("no IPv6 loopback here")
            raise

    def test_default_address_is_ipv4_loopback_port_8080(self):
        service = start_on_8080(self, args=[])
        self.assertEqual(service.request("GET", "/getTasks").status, 200)
        with socket.socket(socket.AF_INET6) as s:
            s.settimeout(2)
            self.assertNotEqual(s.connect_ex(("::1", 8080)), 0)

    def test_a_first_argument_without_dash_stops_option_parsing(self):
        service = start_on_8080(self, args=["serve", "-port", ":%d" % free_port()])
        self.assertEqual(service.request("GET", "/getTasks").status, 200)


if __name__ == "__main__":
    unittest.main()
