#!/usr/bin/env python3
"""Load figures for bench/README.md: wrk against build/tally in a temporary deployment.

  bench/load.py [SCENARIO...] [--seconds N] [--connections 1,16,64] [--processes N]
  python3 tests/e2e/postgresql.py bench/load.py ...   # the same on a throw-away PostgreSQL

Scenarios: getTasks addTask completeTask getUserPoints getHistory1k getHistory10k getHistory2k
getHistory20k appJs startPage idle. The service runs in release mode with stdout sent to a file;
peak RSS is read from /proc/PID/status (VmHWM) after each scenario. With --processes N above 1, N services share the
database behind nginx (round robin) and wrk talks to nginx. The CPU columns are the cores that
tally, PostgreSQL and nginx kept busy on average during each run (CPU seconds per second).
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import CLUSTER, ENGINE, ROOT, Balancer, Service, Sibling  # noqa: E402

LUA = os.path.join(ROOT, "bench", "post.lua")
TWENTY_TASKS = "INSERT INTO activities (name, points) VALUES " + ", ".join(
    "('activity %d', %d)" % (n, n % 7 + 1) for n in range(20)) + ";"
USERS_200 = "INSERT INTO users VALUES " + ", ".join(
    "(%d, 'user%d', '', '%s', 0)" % (n, n, "user" if n % 4 else "admin") for n in range(1, 201)
) + ";"


def history_rows(count):
    return "INSERT INTO history VALUES " + ", ".join(
        "(%d, %d, '2026-12-20 18:%02d', 5)" % (n % 200 + 1, n % 20 + 1, n % 60)
        for n in range(count)) + ";"


def frontend_files():
    files = {}
    for name in os.listdir(os.path.join(ROOT, "frontend")):
        with open(os.path.join(ROOT, "frontend", name), "rb") as f:
            files[name] = f.read()
    files["big.js"] = (b"// filler\n" + b"x" * 100 + b"\n") * 920  # about 100 KiB
    return files


SCENARIOS = {
    "getTasks": (TWENTY_TASKS, "GET", "/getTasks", None),
    "addTask": ("", "POST", "/addTask", '{"name": "Run", "points": 5}'),
    "completeTask": (TWENTY_TASKS + USERS_200, "POST", "/completeTask",
                     '{"uid": 7, "tid": 2, "time": "2026-12-20 18:30", "pointsGained": 3}'),
    "getUserPoints": (USERS_200, "GET", "/getUserPoints", None),
    "getHistory1k": (TWENTY_TASKS + USERS_200 + history_rows(1000), "GET", "/getHistory", None),
    "getHistory10k": (TWENTY_TASKS + USERS_200 + history_rows(10000), "GET", "/getHistory", None),
    "getHistory2k": (TWENTY_TASKS + USERS_200 + history_rows(2000), "GET", "/getHistory", None),
    "getHistory20k": (TWENTY_TASKS + USERS_200 + history_rows(20000), "GET", "/getHistory", None),
    "appJs": ("", "GET", "/frontend/big.js", None),
    "startPage": ("", "GET", "/", None),
}


def rss_kib(pid, field="VmHWM"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def cpu_seconds(pids):
    """User and system CPU time of the processes, in seconds."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def family(root):
    """The process and its children (a server and its workers or backends)."""
    pids = [root]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == root:
                        pids.append(int(entry))
            except (FileNotFoundError, ProcessLookupError):
                pass
    return pids


def postmaster():
    with open(os.path.join(CLUSTER.data, "postmaster.pid")) as f:
        return int(f.readline())


def run_wrk(service, method, path, body, connections, seconds, port=None):
    url = "http://127.0.0.1:%d%s" % (port or service.port, path)
    command = ["wrk", "-t", str(min(connections, 4)), "-c", str(connections), "-d",
               "%ds" % seconds, "--latency", "--timeout", "60s"]
    env = dict(os.environ)
    if method == "POST":
        command += ["-s", LUA]
        env["BODY"] = body
    output = subprocess.run(command + [url], capture_output=True, text=True, env=env).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", output)
    transfer = re.search(r"Transfer/sec:\s+(\S+)", output)
    latency = re.search(r"Latency\s+(\S+)", output)
    p99 = re.search(r"99%\s+(\S+)", output)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    return {"rps": float(rate.group(1)) if rate else 0.0,
            "transfer": transfer.group(1) if transfer else "?",
            "latency": latency.group(1) if latency else "?",
            "p99": p99.group(1) if p99 else "?",
            "non2xx": int(non2xx.group(1)) if non2xx else 0}


def scenario(name, connections, seconds, processes=1):
    sql, method, path, body = SCENARIOS[name]
    service = Service(sql=sql, frontend=frontend_files(), mode="release", wal=True)
    siblings = []
    balancer = None
    try:
        service.start()
        siblings = [Sibling(service) for _ in range(processes - 1)]
        tallies = [service.process.pid] + [s.process.pid for s in siblings]
        if siblings:
            balancer = Balancer([service.port] + [s.port for s in siblings])
        print("%s, %s, %d process%s%s" % (name, ENGINE, processes, "es" if processes > 1 else "",
                                           " behind nginx" if balancer else ""))
        print()
        print("| conn | req/s | latency avg | p99 | transfer/s | non-2xx | peak RSS | CPU tally |"
              " CPU postgres | CPU nginx |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for c in connections:
            before = service.query("SELECT coalesce(sum(points), 0) FROM users") \
                if name == "completeTask" else None
            servers = family(postmaster()) if CLUSTER else []
            fronts = family(balancer.process.pid) if balancer else []
            start = (time.time(), cpu_seconds(tallies), cpu_seconds(servers), cpu_seconds(fronts))
            result = run_wrk(service, method, path, body, c, seconds,
                             balancer.port if balancer else None)
            servers = family(postmaster()) if CLUSTER else []
            wall = time.time() - start[0]
            cores = [(cpu_seconds(pids) - before_cpu) / wall for pids, before_cpu in
                     [(tallies, start[1]), (servers, start[2]), (fronts, start[3])]]
            extra = ""
            if name == "completeTask":
                after = service.query("SELECT coalesce(sum(points), 0) FROM users")[0][0]
                rows = service.query("SELECT count(*) FROM history")[0][0]
                extra = " (points +%d, history rows %d)" % (after - before[0][0], rows)
            rss = max(rss_kib(pid) for pid in tallies) // 1024
            print("| %d | %.0f | %s | %s | %s | %d | %d MiB | %.1f | %s | %s |%s" % (
                c, result["rps"], result["latency"], result["p99"], result["transfer"],
                result["non2xx"], rss, cores[0], "%.1f" % cores[1] if CLUSTER else "-",
                "%.1f" % cores[2] if balancer else "-", extra))
        print()
    finally:
        if balancer:
            balancer.stop()
        for sibling in siblings:
            sibling.stop()
        service.stop()


def idle(counts):
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the service inherits it
    service = Service(mode="release")
    try:
        service.start()
        pid = service.process.pid
        print("| idle keep-alive connections | RSS | threads |")
        print("|---|---|---|")
        print("| 0 | %d MiB | %d |" % (rss_kib(pid, "VmRSS") // 1024, threads(pid)))
        held = []
        for target in counts:
            while len(held) < target:
                s = socket.create_connection(("127.0.0.1", service.port))
                s.sendall(b"GET /getTasks HTTP/1.1\r\nHost: x\r\n\r\n")
                held.append(s)
            for s in held[-50:]:
                s.recv(4096)
            time.sleep(1)
            print("| %d | %d MiB | %d |" % (target, rss_kib(pid, "VmRSS") // 1024, threads(pid)))
        for s in held:
            s.close()
        time.sleep(2)
        print("| closed | %d MiB | %d |" % (rss_kib(pid, "VmRSS") // 1024, threads(pid)))
        print()
    finally:
        service.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenarios", nargs="*", default=list(SCENARIOS))
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", default="1,16,64")
    parser.add_argument("--processes", type=int, default=1)
    args = parser.parse_args()
    connections = [int(c) for c in args.connections.split(",")]
    for name in args.scenarios:
        if name == "idle":
            idle([2000, 10000])
        else:
            scenario(name, connections, args.seconds, args.processes)


if __name__ == "__main__":
    main()
