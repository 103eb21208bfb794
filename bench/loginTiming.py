#!/usr/bin/env python3
"""Login timing for bench/README.md: does the answer time tell which names exist?

  bench/loginTiming.py [--tries N] [--keep-alive]

Two accounts: one whose password is a tally-passwd hash, one whose password is stored as
plain text (as in the sample deployment before hashes). For each, three cases: the name with a
wrong password, a name no account has, and the name with the right password. Each case posts
N logins, the cases taking turns, one login at a time and each on a new connection (so that
work done after an answer, such as a failure report, is not charged to the next one), in
release mode; prints the median and the 10th and 90th percentiles of the time from connecting
to the end of the answer. With --keep-alive, every login goes over one connection instead.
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


def cases(name, password):
    return [
        ("%s: existing name, wrong password" % name, {"name": name, "password": "wrong"}, 404),
        ("%s: unknown name" % name, {"name": "nobody", "password": "wrong"}, 404),
        ("%s: existing name, right password" % name, {"name": name, "password": password},
         200),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tries", type=int, default=1000)
    parser.add_argument("--keep-alive", action="store_true",
                        help="every login on one connection, one after the other")
    options = parser.parse_args()
    tries = options.tries
    hashed = subprocess.run([PASSWD], input=b"secret\n", capture_output=True,
                            check=True).stdout.decode().strip()
    sql = ("INSERT INTO users VALUES (1, 'hashed', '%s', 'user', 0),"
           " (2, 'plain', 'secret', 'user', 0);" % hashed)
    service = Service(sql=sql, mode="release")
    try:
        service.start()
        table = cases("hashed", "secret") + cases("plain", "secret")
        times = {label: [] for label, _, _ in table}
        connection = None
        # The cases take turns, in a rotating order, so that a change in the machine's load
        # during the run falls on all of them alike.
        for attempt in range(tries):
            shift = attempt % len(table)
            for label, body, expected in table[shift:] + table[:shift]:
                start = time.perf_counter()
                if not options.keep_alive or connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", service.port)
                connection.request("POST", "/login", json.dumps(body))
                answer = connection.getresponse()
                answer.read()
                times[label].append(time.perf_counter() - start)
                if not options.keep_alive:
                    connection.close()
                if answer.status != expected:
                    raise SystemExit("%s: status %d" % (label, answer.status))
        for label, _, _ in table:
            deciles = statistics.quantiles(times[label], n=10)
            print("%-40s median %7.2f ms   p10 %7.2f ms   p90 %7.2f ms" % (
                label, statistics.median(times[label]) * 1e3, deciles[0] * 1e3,
                deciles[-1] * 1e3))
    finally:
        service.stop()


if __name__ == "__main__":
    main()
