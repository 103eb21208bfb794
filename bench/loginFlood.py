#!/usr/bin/env python3
"""A login flood for bench/README.md: what unknown-name logins from many clients at once cost.

  bench/loginFlood.py [--clients N] [--seconds S]

N clients each post logins for a name no account has, one after the other on new
connections, for S seconds, straight to tally in release mode. Prints the answers by status,
the logins answered per second, the cores tally kept busy (its CPU time over the run) and the
most memory it held at once (VmHWM), and how long a GET /getTasks took meanwhile.
"""
import argparse
import collections
import http.client
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Service  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_memory(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def post_login(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request("POST", "/login", '{"name": "nobody", "password": "guess"}')
        answer = connection.getresponse()
        answer.read()
        return answer.status
    except OSError:
        return "error"
    finally:
        connection.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=10)
    options = parser.parse_args()
    service = Service(sql="INSERT INTO users VALUES (1, 'ann', 'ann-pass', 'user', 0);",
                      mode="release")
    try:
        service.start()
        pid = service.process.pid
        statuses = collections.Counter()
        lock = threading.Lock()
        deadline = time.time() + options.seconds

        def client():
            while time.time() < deadline:
                status = post_login(service.port)
                with lock:
                    statuses[status] += 1

        threads = [threading.Thread(target=client) for _ in range(options.clients)]
        cpu_before, start = cpu_seconds(pid), time.time()
        for thread in threads:
            thread.start()
        reads = []
        while time.time() < deadline:
            begun = time.perf_counter()
            connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
            connection.request("GET", "/getTasks")
            connection.getresponse().read()
            connection.close()
            reads.append(time.perf_counter() - begun)
            time.sleep(0.1)
        for thread in threads:
            thread.join()
        elapsed = time.time() - start
        busy = (cpu_seconds(pid) - cpu_before) / elapsed
        answered = sum(count for status, count in statuses.items() if status != "error")
        print("clients %d, %.1f s: %s" % (options.clients, elapsed, dict(sorted(
            statuses.items(), key=str))))
        print("answered %.0f logins/s, %.1f cores busy, peak memory %.0f MiB" % (
            answered / elapsed, busy, peak_memory(pid)))
        print("GET /getTasks meanwhile: median %.2f ms, max %.2f ms over %d" % (
            statistics.median(reads) * 1e3, max(reads) * 1e3, len(reads)))
    finally:
        service.stop()


if __name__ == "__main__":
    main()
