"""Simulated hosts on this machine: one network namespace per host, all on one virtual wire.

Each host has a tap interface on a vde_switch of its own, joined to a hub by a wirefilter that
delays each direction by half the one-way delay (every path between two hosts crosses two
wirefilters), with a jitter of a tenth of it. Losses and partitions are nftables rules inside a
host. The addresses live only inside the bed's namespaces, so no packet leaves the machine.

Everything the bed starts runs inside one of its namespaces, so closing it ends every process
found there, deletes the namespaces and with them every rule. The vde processes also end when
this process does (each reads its standard input, which ends with it), and a new bed first
clears the namespaces of a bed whose process is gone. Needs root.
"""
import atexit
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))

from harness import BINARY, DEFAULT_INDEX, NGINX, read_response  # noqa: E402
from postgresql import ADMIN, Cluster  # noqa: E402

NETNS_DIR = "/run/netns"
PREFIX = "tallyhost"
SUBNET = "10.231.0"
ADDRESSES = {"client": 1, "balancer": 2, "tally1": 11, "tally2": 12, "tally3": 13,
             "primary": 21, "standby": 22}
TALLY_HOSTS = ("tally1", "tally2", "tally3")
SCHEMA = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "database", "schema.postgresql.sql")
SERVICE_PORT = 8000  # every host has the ports of its own namespace to itself
DATABASE = "tally"
_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def address(host):
    return "%s.%d" % (SUBNET, ADDRESSES[host])


def database_url(database=DATABASE):
    """The multi-host URL of docs/scaling.md: the primary, then the standby once promoted."""
    return ("postgresql://%s@%s,%s/%s?target_session_attrs=read-write&connect_timeout=2"
            % (ADMIN, address("primary"), address("standby"), database))


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def _namespace_pids(name):
    done = subprocess.run(["ip", "netns", "pids", name], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    return [int(p) for p in done.stdout.split()]


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _remove_namespace(name):
    """Ends every process inside the namespace, then deletes it."""
    for _ in range(50):
        pids = _namespace_pids(name)
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    subprocess.run(["ip", "netns", "delete", name], stderr=subprocess.DEVNULL)


def _interrupt(signum, frame):
    raise KeyboardInterrupt("signal %d" % signum)


def clear_abandoned():
    """Removes the namespaces (with every process in them) and the directory of each bed whose
    process has ended without closing it."""
    def abandoned(name):
        parts = name.split("-")
        return len(parts) == 3 and parts[0] == PREFIX and parts[1].isdigit() \
            and not _alive(int(parts[1]))

    if os.path.isdir(NETNS_DIR):
        for name in os.listdir(NETNS_DIR):
            if abandoned(name):
                _remove_namespace(name)
    for name in os.listdir(tempfile.gettempdir()):
        if abandoned(name):
            shutil.rmtree(os.path.join(tempfile.gettempdir(), name), ignore_errors=True)


class Bed:
    def __init__(self, one_way_ms=0.5):
        if os.getuid() != 0:
            raise RuntimeError("the hosts bed needs root (network namespaces)")
        clear_abandoned()
        self.one_way_ms = one_way_ms
        self.dir = tempfile.mkdtemp(prefix="%s-%d-" % (PREFIX, os.getpid()))
        os.chmod(self.dir, 0o755)  # nginx's workers and the server account read below it
        self.namespaces = []
        self.processes = []
        self.clusters = []
        self._own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        self._fds = {}
        # Ended from outside, the run still closes the bed on its way out.
        atexit.register(self.close)
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGTERM, _interrupt)
        try:
            self._wire()
        except BaseException:
            self.close()
            raise

    def delay_argument(self):
        """wirefilter's delay for the direction from a host to the hub; the way back to a host
        is not delayed, so each one-way path is delayed once.

        wirefilter waits in whole milliseconds (a delay below 1 is none, a delay of 1 is about
        1.1 ms) and draws the variation before it rounds down. So below 1 ms the delay is a mix
        of none and one tick whose mean is the delay asked for; from 1 ms on it varies by a tick
        either way around it.
        """
        ms = self.one_way_ms
        if ms <= 0:
            return None
        if ms < 1:
            # A uniform draw from [0, 2a) rounds to one tick (1.13 ms) with odds (2a - 1) / 2a.
            a = 1 / (2 * (1 - ms / 1.13))
            return "LR%.3f+%.3fURL0" % (a, a)
        return "LR%g+%gURL0" % (ms + 0.5, ms / 2)

    def netns(self, host):
        return "%s-%d-%s" % (PREFIX, os.getpid(), host)

    def exec_prefix(self, host):
        # nsenter only joins the network namespace; `ip netns exec` also remounts /sys, which
        # fails where / is no mount point (a chroot, as a fresh root for the tests is).
        return ["nsenter", "--net=%s" % os.path.join(NETNS_DIR, self.netns(host)), "--"]

    def run(self, host, *command, check=True):
        return subprocess.run(self.exec_prefix(host) + list(command), check=check,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)

    def spawn(self, host, command, log=None, **kwargs):
        """Starts a long-running process inside the host; its standard input stays open."""
        out = open(os.path.join(self.dir, log), "wb") if log else subprocess.DEVNULL
        try:
            process = subprocess.Popen(self.exec_prefix(host) + command, stdin=subprocess.PIPE,
                                       stdout=out, stderr=subprocess.STDOUT, **kwargs)
        finally:
            if log:
                out.close()  # the process has its own copy
        self.processes.append(process)
        return process

    def _wire(self):
        hub = os.path.join(self.dir, "hub")
        delay = self.delay_argument()
        for host in ADDRESSES:
            subprocess.run(["ip", "netns", "add", self.netns(host)], check=True)
            self.namespaces.append(host)
            self._fds[host] = os.open(os.path.join(NETNS_DIR, self.netns(host)), os.O_RDONLY)
            self.run(host, "ip", "link", "set", "lo", "up")
            # The vde processes pass frames as datagrams on local sockets, which drop what does
            # not fit a receiver's queue: by default 10 frames, far too few for a burst.
            self.run(host, "sh", "-c", "echo 4096 > /proc/sys/net/unix/max_dgram_qlen")
        self.spawn("client", ["vde_switch", "-s", hub], log="hub.log")
        self._wait_for(lambda: os.path.exists(os.path.join(hub, "ctl")), "the hub")
        for host in ADDRESSES:
            switch = os.path.join(self.dir, host)
            self.spawn(host, ["vde_switch", "-s", switch, "-t", "tap0"], log=host + ".switch.log")
            self._wait_for(lambda: os.path.exists(os.path.join(switch, "ctl")),
                           "the switch of " + host)
            filters = ["-d", delay] if delay else []
            self.spawn(host, ["wirefilter", "-v", "%s:%s" % (switch, hub)] + filters,
                       log=host + ".wire.log")
            self._wait_for(lambda: self.run(host, "ip", "link", "show", "tap0",
                                            check=False).returncode == 0, "tap0 of " + host)
            self.run(host, "ip", "addr", "add", address(host) + "/24", "dev", "tap0")
            self.run(host, "ip", "link", "set", "tap0", "up")

    def _wait_for(self, condition, what, timeout=20.0):
        deadline = time.time() + timeout
        while not condition():
            if time.time() > deadline:
                raise AssertionError("%s did not come up" % what)
            for process in self.processes:
                if process.poll() is not None:
                    raise AssertionError("%s exited: %s" % (process.args, self.logs()))
            time.sleep(0.05)

    def logs(self):
        text = []
        for name in sorted(os.listdir(self.dir)):
            path = os.path.join(self.dir, name)
            if name.endswith(".log") and os.path.isfile(path):
                with open(path, "rb") as f:
                    text.append("%s: %s" % (name, f.read()[-2000:].decode(errors="replace")))
        return "\n".join(text)

    def socket(self, host, kind=socket.SOCK_STREAM):
        """A socket in the host's namespace (only this thread enters it, and only meanwhile)."""
        _setns(self._fds[host])
        try:
            return socket.socket(socket.AF_INET, kind)
        finally:
            _setns(self._own)

    def request(self, host, method, path, body=None, to="client", timeout=30.0, port=None):
        """One request from the client host to `host` (on its service port unless `port` names
        another); returns a Response."""
        if isinstance(body, str):
            body = body.encode()
        port = port or (80 if host == "balancer" else SERVICE_PORT)
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: %s" % address(host)]
        if body is not None:
            lines.append("Content-Length: %d" % len(body))
        lines.append("Connection: close")
        raw = ("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b"")
        with self.socket(to) as s:
            s.settimeout(timeout)
            s.connect((address(host), port))
            s.sendall(raw)
            return read_response(s)

    # Losses and partitions: one nftables table per kind inside the host.
    def _rules(self, host, table, rules):
        script = ("table inet %s {\n chain input { type filter hook input priority 0; %s }\n"
                  " chain output { type filter hook output priority 0; %s }\n}\n"
                  % (table, rules[0], rules[1]))
        done = subprocess.run(self.exec_prefix(host) + ["nft", "-f", "-"], input=script.encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise AssertionError("nft: %s" % done.stdout.decode())

    def partition(self, host, peer):
        """Drops every packet between host and peer, both ways, without an answer."""
        self._rules(host, "partition", ("ip saddr %s drop;" % address(peer),
                                        "ip daddr %s drop;" % address(peer)))

    def heal(self, host):
        self.run(host, "nft", "delete", "table", "inet", "partition", check=False)

    def lose(self, host, percent):
        """Drops this share of the host's packets at random, in each direction."""
        rule = "meta l4proto tcp numgen random mod 100 < %d drop;" % percent
        self._rules(host, "loss", (rule, rule))

    def unplug(self, host):
        """The host's link goes down: nothing it had open answers any more, not even a reset."""
        self.run(host, "ip", "link", "set", "tap0", "down")

    # The hosts' programs.
    def start_database(self):
        """The primary with the schema, and a hot standby streaming from it synchronously, so
        that a commit is answered once the standby has it."""
        subnet = SUBNET + ".0/24"
        # Also on loopback, for the one-machine figures of a tally beside it.
        # pg_stat_statements counts the statements that a request costs.
        primary = Cluster.create(settings=["shared_preload_libraries = 'pg_stat_statements'"],
                                 host=address("primary"), netns=self.netns("primary"),
                                 clients=subnet, port=5432,
                                 listen="%s,127.0.0.1" % address("primary"), parent=self.dir)
        self.clusters.append(primary)
        with open(SCHEMA) as f:
            schema = f.read()
        primary.psql("CREATE DATABASE %s TEMPLATE template0;" % DATABASE)
        primary.psql(schema, DATABASE)
        standby = primary.standby(host=address("standby"), netns=self.netns("standby"),
                                  port=5432, parent=self.dir)
        self.clusters.append(standby)
        primary.psql("ALTER SYSTEM SET synchronous_standby_names = '*';"
                     "SELECT pg_reload_conf();")
        self.primary, self.standby = primary, standby
        return primary, standby

    def start_tally(self, host, env=None, port=SERVICE_PORT):
        name = "%s.%d" % (host, port)
        directory = os.path.join(self.dir, name + ".tally")
        os.makedirs(os.path.join(directory, "frontend"), exist_ok=True)
        os.makedirs(os.path.join(directory, "database"), exist_ok=True)
        with open(os.path.join(directory, "frontend", "index.html"), "w") as f:
            f.write(DEFAULT_INDEX)
        environment = {k: v for k, v in os.environ.items() if not k.startswith("TALLY_")
                       or k in ("TALLY_SANITIZED",)}
        environment.update({"TALLY_MODE": "release", "TALLY_DATABASE_URL": database_url()})
        environment.update(env or {})
        process = self.spawn(host, [BINARY, "-port", "%s:%d" % (address(host), port)],
                             log=name + ".tally.log", cwd=directory, env=environment)
        self._wait_for(lambda: self._listening(host, port), "tally on " + name)
        return process

    def tally_log(self, host, port=SERVICE_PORT):
        with open(os.path.join(self.dir, "%s.%d.tally.log" % (host, port)), "rb") as f:
            return f.read()

    def _listening(self, host, port):
        s = self.socket("client")
        s.settimeout(1)
        try:
            s.connect((address(host), port))
            return True
        except OSError:
            return False
        finally:
            s.close()

    def start_balancer(self, hosts=TALLY_HOSTS):
        directory = os.path.join(self.dir, "nginx")
        os.mkdir(directory)
        os.chmod(directory, 0o755)
        servers = "".join("    server %s:%d;\n" % (address(h), SERVICE_PORT) for h in hosts)
        with open(os.path.join(directory, "nginx.conf"), "w") as f:
            f.write("pid %(d)s/nginx.pid;\nerror_log %(d)s/error.log;\nworker_processes 2;\n"
                    "events { worker_connections 4096; }\n"
                    "http {\n  access_log off;\n  client_body_temp_path %(d)s/body;\n"
                    "  proxy_temp_path %(d)s/proxy;\n"
                    "  upstream tally {\n%(servers)s    keepalive 64;\n  }\n"
                    "  server {\n    listen %(address)s:80 backlog=4096;\n"
                    "    location / { proxy_pass http://tally; proxy_http_version 1.1;\n"
                    "      proxy_set_header Connection \"\"; proxy_read_timeout 120s;\n"
                    "      proxy_next_upstream off; }\n  }\n}\n"
                    % {"d": directory, "servers": servers, "address": address("balancer")})
        self.spawn("balancer", [NGINX, "-p", directory, "-c", "nginx.conf", "-g", "daemon off;"],
                   log="nginx.log")
        self._wait_for(lambda: self._listening("balancer", 80), "nginx")

    def close(self):
        if self._own is None:
            return
        for process in self.processes:
            if process.poll() is None:
                process.kill()
        for process in self.processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            if process.stdin:
                process.stdin.close()
        self.processes = []
        for cluster in self.clusters:
            cluster.remove()
        self.clusters = []
        for host in reversed(self.namespaces):
            _remove_namespace(self.netns(host))
        self.namespaces = []
        for fd in list(self._fds.values()) + [self._own]:
            os.close(fd)
        self._fds = {}
        self._own = None
        shutil.rmtree(self.dir, ignore_errors=True)


if __name__ == "__main__":
    # python3 tests/hosts/bed.py clear: removes what a killed run left behind.
    if sys.argv[1:] == ["clear"]:
        clear_abandoned()
    else:
        sys.exit("usage: bed.py clear")
