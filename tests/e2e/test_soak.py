"""A bounded soak: valid traffic mixed with hostile clients, then the books and the resources.

SOAK_SECONDS sets how long the clients run (default 8). With TALLY_SANITIZED set, the memory
bound is not checked.
"""
import json
import os
import random
import socket
import threading
import time
import unittest

from harness import CLUSTER, ServiceTestCase, read_response

SECONDS = float(os.environ.get("SOAK_SECONDS", "8"))
SETUP = ("INSERT INTO users VALUES (1, 'ann', '', 'user', 0), (2, 'ben', '', 'user', 0);"
         "INSERT INTO activities (name, points) VALUES ('Run', 5), ('Read', 2);")
BIG_FILE = b"0123456789abcdef" * 16384  # 256 KiB


def resources(pid):
    threads = len(os.listdir("/proc/%d/task" % pid))
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return threads, fds, rss


def server_sockets():
    """Inodes of the loopback sockets connected to the PostgreSQL cluster in use, if any."""
    if not CLUSTER:
        return set()
    inodes = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[2].split(":")[1], 16) == CLUSTER.port:
                inodes.add("socket:[%s]" % fields[9])
    return inodes


def other_files(pid):
    """The open descriptors that are not the database's, as sorted link texts."""
    server = server_sockets()
    links = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            links.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except FileNotFoundError:  # closed meanwhile
            pass
    return sorted(link for link in links if "/database/data.db" not in link and link not in server)


def raw(port, data, read=True, close_early=False):
    """Sends bytes and, unless told not to, reads whatever comes back; errors are expected."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(data)
            if close_early:
                return
            if read:
                s.settimeout(10)
                while s.recv(65536):
                    pass
    except OSError:
        pass


def hostile_requests():
    deep = b"[" * 200000
    bad_utf8 = b'{"name": "\xff\xfe\xc3(", "points": 1}'
    ranges = "bytes=" + ",".join("%d-%d" % (i, i) for i in range(4000))
    return [
        ("malformed request line", b"GET\r\n\r\n", {}),
        ("binary garbage", bytes(random.getrandbits(8) for _ in range(512)), {}),
        ("header block just under the limit",
         b"GET /getTasks HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"a" * (1024 * 1024 - 200) +
         b"\r\nConnection: close\r\n\r\n", {}),
        ("header block over the limit",
         b"GET /getTasks HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"a" * (1024 * 1024 + 100) +
         b"\r\n\r\n", {}),
        ("body that stops mid-way",
         b"POST /completeTask HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"uid\": 1,",
         {"close_early": True}),
        ("truncated chunked body",
         b"POST /addTask HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"na",
         {"close_early": True}),
        ("deep nesting", b"POST /addTask HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n" % len(deep) + deep, {}),
        ("invalid UTF-8", b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n"
                          b"Connection: close\r\n\r\n" % len(bad_utf8) + bad_utf8, {}),
        ("thousands of ranges", ("GET /frontend/big.txt HTTP/1.1\r\nHost: x\r\nRange: %s\r\n"
                                 "Connection: close\r\n\r\n" % ranges).encode(), {}),
        ("traversal", b"GET /frontend/../../../../etc/passwd HTTP/1.1\r\nHost: x\r\n"
                      b"Connection: close\r\n\r\n", {}),
        ("encoded traversal", b"GET /frontend/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n"
                              b"Connection: close\r\n\r\n", {}),
        ("vanishing mid-answer", b"GET /frontend/big.txt HTTP/1.1\r\nHost: x\r\n\r\n",
         {"close_early": True}),
    ]


class Soak(ServiceTestCase):
    def test_hostile_traffic_leaves_books_and_resources_intact(self):
        service = self.start_service(sql=SETUP, wal=True,
                                     frontend={"index.html": "<p>tally</p>", "big.txt": BIG_FILE})
        pid = service.process.pid
        for _ in range(20):  # warm the pool before the baseline
            service.request("GET", "/getHistory")
        settle = time.time() + 5
        while resources(pid)[0] > 1 and time.time() < settle:  # the last connection's thread
            time.sleep(0.05)
        baseline = resources(pid)
        base_files = other_files(pid)
        deadline = time.time() + SECONDS
        lock = threading.Lock()
        credited = {1: 0, 2: 0}
        completions = [0]
        wrong = []

        def valid_client(n):
            rng = random.Random(n)
            while time.time() < deadline:
                uid = rng.choice([1, 2])
                points = rng.randint(1, 9)
                body = json.dumps({"uid": uid, "tid": 1, "time": "t", "pointsGained": points})
                response = service.request("POST", "/completeTask", body)
                if response.status == 200 and json.loads(response.body)["pointsGained"] == points:
                    with lock:
                        credited[uid] += points
                        completions[0] += 1
                elif response.status != 304:
                    wrong.append((response.status, response.body[:200]))
                listing = service.request("GET", "/getTasks")
                if listing.status != 200 or len(json.loads(listing.body)["tasks"]) != 2:
                    wrong.append((listing.status, listing.body[:200]))
                served = service.request("GET", "/frontend/big.txt")
                if served.status != 200 or served.body != BIG_FILE:
                    wrong.append((served.status, len(served.body)))

        def hostile_client(n):
            cases = hostile_requests()
            i = n
            while time.time() < deadline:
                _, data, options = cases[i % len(cases)]
                raw(service.port, data, **options)
                i += 1

        workers = [threading.Thread(target=valid_client, args=(n,)) for n in range(8)]
        workers += [threading.Thread(target=hostile_client, args=(n,)) for n in range(8)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

        self.assertEqual(wrong, [])
        self.assertGreater(completions[0], 0)
        self.assertEqual(service.query("SELECT uid, points FROM users ORDER BY uid"),
                         [(1, credited[1]), (2, credited[2])])
        self.assertEqual(service.query("SELECT count(*), coalesce(sum(pointsGained), 0) FROM "
                                       "history"), [(completions[0], sum(credited.values()))])
        self.assertEqual(service.request("GET", "/frontend/../../etc/passwd").status, 404)

        # Connection threads end once their clients are gone, and with them their sockets and
        # files. SQLite keeps the descriptors of closed connections for reuse while the idle
        # ones hold their locks, so those are only bounded, as are PostgreSQL's pooled sockets.
        end = time.time() + 10
        while time.time() < end:
            threads, fds, rss = resources(pid)
            if threads <= baseline[0] + 1 and len(other_files(pid)) <= len(base_files):
                break
            time.sleep(0.1)
        threads, fds, rss = resources(pid)
        self.assertLessEqual(threads, baseline[0] + 1, (baseline, threads))
        self.assertEqual(other_files(pid), base_files)
        self.assertLessEqual(fds - len(base_files), 3 * 16 + 3)
        if not os.environ.get("TALLY_SANITIZED"):  # sanitizers hold freed memory on purpose
            self.assertLess(rss, baseline[2] + 96 * 1024, (baseline, rss))
        self.assertEqual(service.process.poll(), None)


if __name__ == "__main__":
    unittest.main()
