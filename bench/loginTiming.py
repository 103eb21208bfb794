#!/usr/bin/env python3
"""Login timing for bench/README.md: does the answer time tell which names exist?

  bench/loginTiming.py [--tries N]

One account whose password is a tally-passwd hash. Each case posts N logins one after the
other over one keep-alive connection, in release mode, and prints the median and the
10th and 90th percentiles of the time from sending the request to the end of the answer.
"""
import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import ROOT, Service  # noqa: E402

PASSWD = os.path.join(os.path.dirname(os.path.abspath(
    os.environ.get("TALLY_BINARY", os.path.join(ROOT, "build", "tally")))), "tally-passwd")

CASES = [
    ("existing name, wrong password", {"name": "alice", "password": "wrong"}, 404),
    ("unknown name", {"name": "nobody", "password": "wrong"}, 404),
    ("existing name, right password", {"name": "alice", "password": "secret"}, 200),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tries", type=int, default=2000)
    tries = parser.parse_args().tries
    hashed = subprocess.run([PASSWD], input=b"secret\n", capture_output=True,
                            check=True).stdout.decode().strip()
    sql = "INSERT INTO users VALUES (1, 'alice', '%s', 'user', 0);" % hashed
    service = Service(sql=sql, mode="release")
    try:
        service.start()
        connection = http.client.HTTPConnection("127.0.0.1", service.port)
        for label, body, expected in CASES:
            encoded = json.dumps(body)
            times = []
            for _ in range(tries):
                start = time.perf_counter()
                connection.request("POST", "/login", encoded)
                answer = connection.getresponse()
                answer.read()
                times.append(time.perf_counter() - start)
                if answer.status != expected:
                    raise SystemExit("%s: status %d" % (label, answer.status))
            deciles = statistics.quantiles(times, n=10)
            print("%-32s median %7.2f ms   p10 %7.2f ms   p90 %7.2f ms" % (
                label, statistics.median(times) * 1e3, deciles[0] * 1e3, deciles[-1] * 1e3))
    finally:
        service.stop()


if __name__ == "__main__":
    main()
