"""Throughput and p99 through the balancer of the hosts bed (tests/hosts/bed.py) at several
one-way delays: wrk on the client host, nginx on its own, three tally hosts, a PostgreSQL
primary with a synchronous standby.

  sudo python3 bench/hosts.py [--delays 0,0.5,2] [--seconds 5] [--connections 64]
                              [--history 100]

Prints one Markdown table row per delay and endpoint. Needs root (network namespaces), wrk,
and build/tally (or TALLY_BINARY).
"""
import argparse
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "hosts"))

import bed as hosts  # noqa: E402

POST_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "post.lua")


def seed(primary, history):
    primary.psql("INSERT INTO users SELECT n, 'user' || n, '', 'user', 0"
                 " FROM generate_series(1, 100) n;"
                 "INSERT INTO activities (name, points) SELECT 'task' || n, n"
                 " FROM generate_series(1, 20) n;"
                 "INSERT INTO history SELECT 1 + n % 100, 1 + n % 20, 't' || n, 1 + n % 20"
                 " FROM generate_series(1, {0}) n;".format(history), hosts.DATABASE)


def milliseconds(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]


def wrk(bed, path, seconds, connections, body=None):
    command = ["wrk", "-t", "2", "-c", str(connections), "-d", "%ds" % seconds, "--latency",
               "--timeout", "10s",
               "http://%s%s" % (hosts.address("balancer"), path)]
    env = dict(os.environ)
    if body is not None:
        command[1:1] = ["-s", POST_SCRIPT]
        env["BODY"] = body
    out = subprocess.run(bed.exec_prefix("client") + command, env=env, check=True,
                         stdout=subprocess.PIPE).stdout.decode()
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = milliseconds(re.search(r"99%\s+(\S+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    timeouts = re.search(r"timeout (\d+)", out)
    return (rate, p99, int(errors.group(1)) if errors else 0,
            int(timeouts.group(1)) if timeouts else 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delays", default="0,0.5,2")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--history", type=int, default=100)
    options = parser.parse_args()
    print("| one way | endpoint | requests/s | p99 | non-2xx | timeouts |")
    print("|---|---|---|---|---|---|")
    for delay in [float(d) for d in options.delays.split(",")]:
        bed = hosts.Bed(one_way_ms=delay)
        try:
            primary, _ = bed.start_database()
            seed(primary, options.history)
            for host in hosts.TALLY_HOSTS:
                bed.start_tally(host)
            bed.start_balancer()
            body = json.dumps({"uid": 1, "tid": 1, "time": "bench", "pointsGained": 1})
            # The report before the completions, which add to the history it reads.
            for name, path, payload in [("GET /getTasks", "/getTasks", None),
                                        ("GET /getHistory (%d rows)" % options.history,
                                         "/getHistory", None),
                                        ("POST /completeTask (one user)", "/completeTask", body)]:
                rate, p99, errors, timeouts = wrk(bed, path, options.seconds,
                                                  options.connections, payload)
                print("| %g ms | %s | %.0f | %.1f ms | %d | %d |"
                      % (delay, name, rate, p99, errors, timeouts), flush=True)
        finally:
            bed.close()


if __name__ == "__main__":
    main()
