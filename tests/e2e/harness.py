"""Shared pieces of the black-box suite: a service in a temporary working directory, raw HTTP.

The binary is build/tally unless TALLY_BINARY names another build. Every service gets its own
directory with database/ and frontend/, a free port on 127.0.0.1, and files for its output.

With TALLY_TEST_POSTGRESQL set (tests/e2e/postgresql.py sets it), every service runs on a fresh
database of that PostgreSQL cluster instead of database/data.db, made from
database/schema.postgresql.sql and the test's own statements; the expected answers stay the
same, except where a test names an engine's own text (ENGINE, engine_text, sqlite_only).
"""
import contextlib
import os
import re
import resource
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest
from itertools import count

from postgresql import Cluster

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.path.abspath(os.environ.get("TALLY_BINARY", os.path.join(ROOT, "build", "tally")))
SCHEMA = os.path.join(ROOT, "database", "schema.sql")
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
POSTGRESQL_SCHEMA = os.path.join(ROOT, "database", "schema.postgresql.sql")
CLUSTER = Cluster.from_environment()
ENGINE = "postgresql" if CLUSTER else "sqlite"
_DATABASES = count(1)


def read_text(path):
    with open(path) as f:
        return f.read()


def engine_text(sqlite, postgresql):
    """The text that the engine in use gives for the same failure."""
    return postgresql if CLUSTER else sqlite


# The table of idempotency keys, on the engine in use.
KEYS_SCHEMA = os.path.join(ROOT, "database", engine_text(sqlite="idempotency.sql",
                                                         postgresql="idempotency.postgresql.sql"))

# What a statement on a dropped activities table fails with, in the failure report.
MISSING_ACTIVITIES = engine_text(sqlite=b"no such table: activities",
                                 postgresql=b'relation "activities" does not exist')


def sqlite_only(reason):
    """Skips a test on PostgreSQL, where the situation it builds cannot arise: the reason says why."""
    return unittest.skipIf(CLUSTER is not None, "SQLite only: " + reason)


def resync_identity(run):
    """Explicit ids leave the identity sequence behind; SQLite goes on after the largest id."""
    run("DO $$ BEGIN IF to_regclass('activities') IS NOT NULL THEN"
        " PERFORM setval(pg_get_serial_sequence('activities', 'taskid'), max(taskid))"
        " FROM activities HAVING max(taskid) IS NOT NULL; END IF; END $$;")
DEFAULT_INDEX = "<!DOCTYPE html>\n<title>tally</title>\n<p>tally</p>\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_everywhere():
    """A port free on every IPv4 and IPv6 address, for a service that listens on all of them."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", 0))
            return s.getsockname()[1]
    except OSError:  # no IPv6 here
        with socket.socket() as s:
            s.bind(("0.0.0.0", 0))
            return s.getsockname()[1]


class Service:
    """build/tally running in a fresh working directory.

    sql: statements run on a new database/data.db (None: the schema alone; False: no file).
    frontend: {name: text or bytes} for frontend/ (None: a one-line index.html; False: none).
    nofile: a limit on the process's open descriptors, soft and hard (None: inherited).
    """

    def __init__(self, sql=None, frontend=None, mode="test", args=None, env=None, port=None,
                 wal=False, nofile=None):
        self.dir = tempfile.mkdtemp(prefix="tally-e2e-")
        self.port = port or free_port()
        os.mkdir(os.path.join(self.dir, "database"))
        self.database = None
        if CLUSTER and sql is not False:
            self.database = "tally_e2e_%d_%d" % (os.getpid(), next(_DATABASES))
            CLUSTER.psql("CREATE DATABASE %s TEMPLATE template0;" % self.database)
            self.run_sql(read_text(POSTGRESQL_SCHEMA) + (sql or ""))
        elif sql is not False:
            self.run_sql(read_text(SCHEMA) + (sql or ""), wal=wal)
        if frontend is not False:
            os.mkdir(os.path.join(self.dir, "frontend"))
            for name, content in (frontend or {"index.html": DEFAULT_INDEX}).items():
                mode_ = "wb" if isinstance(content, bytes) else "w"
                with open(os.path.join(self.dir, "frontend", name), mode_) as f:
                    f.write(content)
        self.stdout_path = os.path.join(self.dir, "stdout.txt")
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        environment = dict(os.environ)
        environment.pop("TALLY_MODE", None)
        for name in ("TALLY_TRUSTED_PROXIES", "TALLY_SESSION_KEY", "TALLY_SESSION_SECONDS",
                     "TALLY_DATABASE_URL", "TALLY_DATABASE_READ_URL", "TALLY_DATABASE_POOL",
                     "TALLY_POOL_IDLE", "TALLY_ADMIN_LISTEN", "TALLY_SHUTDOWN_SECONDS",
                     "TALLY_ACCESS_LOG", "TALLY_DATABASE_READ_MAX_LAG", "TALLY_IDEMPOTENCY"):
            environment.pop(name, None)
        if self.database:
            environment["TALLY_DATABASE_URL"] = CLUSTER.url(self.database)
        if mode is not None:
            environment["TALLY_MODE"] = mode
        environment.update(env or {})
        self.args = args if args is not None else ["-port", "127.0.0.1:%d" % self.port]
        self.env = environment
        self.nofile = nofile
        self.process = None

    @property
    def db_path(self):
        return os.path.join(self.dir, "database", "data.db")

    def run_sql(self, sql, wal=False):
        if self.database:
            CLUSTER.psql(sql, self.database)
            resync_identity(lambda text: CLUSTER.psql(text, self.database))
            return
        connection = sqlite3.connect(self.db_path)
        if wal:
            connection.execute("PRAGMA journal_mode=WAL")
        connection.executescript(sql)
        connection.commit()
        connection.close()

    def query(self, sql, params=()):
        if self.database:
            assert not params, "no parameters on PostgreSQL"
            return CLUSTER.rows(sql, self.database)
        connection = sqlite3.connect(self.db_path)
        try:
            return connection.execute(sql, params).fetchall()
        finally:
            connection.close()

    def tables(self):
        if self.database:
            return [t for (t,) in self.query(
                "SELECT tablename FROM pg_tables WHERE schemaname = 'public'")]
        return [t for (t,) in self.query("SELECT name FROM sqlite_master WHERE type='table'")]

    @contextlib.contextmanager
    def write_lock(self):
        """Holds every table locked against writers (and SQLite's readers) while inside."""
        if not self.database:
            holder = sqlite3.connect(self.db_path, isolation_level=None)
            holder.execute("BEGIN EXCLUSIVE")
            try:
                yield
            finally:
                holder.execute("ROLLBACK")
                holder.close()
            return
        holder = subprocess.Popen(["psql", "-X", "-q", "-At", "-d", CLUSTER.url(self.database)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            holder.stdin.write(b"BEGIN; LOCK TABLE users, activities, history IN EXCLUSIVE MODE;"
                               b"\\echo locked\n")
            holder.stdin.flush()
            assert holder.stdout.readline() == b"locked\n"
            yield
        finally:
            holder.communicate(b"ROLLBACK;\n")

    def start(self, wait=True, preexec_fn=None):
        self.out = open(self.stdout_path, "wb")
        self.err = open(self.stderr_path, "wb")
        limit = None
        if self.nofile is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))
        self.process = subprocess.Popen([BINARY] + self.args, cwd=self.dir, env=self.env,
                                        stdout=self.out, stderr=self.err,
                                        stdin=subprocess.DEVNULL, preexec_fn=preexec_fn or limit)
        if wait:
            self.wait_listening()
        return self

    def wait_listening(self, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("tally exited with %s: %s" % (self.process.returncode,
                                                                   self.stderr()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("tally did not listen on port %d" % self.port)

    def run_to_exit(self, timeout=10.0):
        """Starts the process and waits for it to end; returns (status, stdout, stderr)."""
        self.start(wait=False)
        status = self.process.wait(timeout=timeout)
        return status, self.stdout(), self.stderr()

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def wait_output(self, predicate, timeout=5.0, stream="stdout"):
        """Waits until predicate(bytes) holds for the stream; returns its bytes."""
        deadline = time.time() + timeout
        while True:
            data = self.stdout() if stream == "stdout" else self.stderr()
            if predicate(data) or time.time() > deadline:
                return data
            time.sleep(0.01)

    def stop_process(self):
        """Ends the process and keeps its directory and database, for a start with new settings."""
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process:
            self.out.close()
            self.err.close()
        self.process = None

    def stop(self):
        self.stop_process()
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.database:
            CLUSTER.psql("DROP DATABASE IF EXISTS %s WITH (FORCE);" % self.database)
            self.database = None

    def connect(self, timeout=10.0):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def exchange(self, raw, timeout=10.0):
        """Sends raw bytes on a new connection and reads until the server closes or one
        whole response has arrived; returns a Response."""
        with self.connect(timeout) as s:
            s.sendall(raw)
            return read_response(s, head_request=raw.startswith(b"HEAD "))

    def request(self, method, path, body=None, headers=None, version="HTTP/1.1"):
        if isinstance(body, str):
            body = body.encode()
        lines = ["%s %s %s" % (method, path, version), "Host: 127.0.0.1:%d" % self.port]
        for name, value in (headers or {}).items():
            lines.append("%s: %s" % (name, value))
        if body is not None:
            lines.append("Content-Length: %d" % len(body))
        lines.append("Connection: close")
        raw = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "surrogateescape") + (body or b"")
        return self.exchange(raw)


class Response:
    def __init__(self, status_line, headers, body, raw):
        self.status_line = status_line
        self.status = int(status_line.split(b" ")[1])
        self.headers = headers  # list of (name, value) as received
        self.body = body
        self.raw = raw

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_names(self):
        return [key for key, _ in self.headers]


def read_response(sock, head_request=False):
    """Reads one response from a socket: Content-Length, chunked or close-delimited."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before a response head: %r" % data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    headers = []
    for line in lines[1:]:
        name, value = line.split(b":", 1)
        headers.append((name.decode(), value.strip().decode("latin-1")))
    response = Response(lines[0], headers, b"", head + b"\r\n\r\n")
    status = response.status
    if head_request or status == 304 or status == 204 or 100 <= status < 200:
        return response
    length = response.header("Content-Length")
    if response.header("Transfer-Encoding") == "chunked":
        body = b""
        buffer = rest
        while True:
            while b"\r\n" not in buffer:
                buffer += _recv_more(sock)
            size_line, buffer = buffer.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            while len(buffer) < size + 2:
                buffer += _recv_more(sock)
            body += buffer[:size]
            buffer = buffer[size + 2:]
            if size == 0:
                break
    elif length is not None:
        body = rest
        while len(body) < int(length):
            body += _recv_more(sock)
    else:
        body = rest
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
    response.body = body
    return response


def _recv_more(sock):
    chunk = sock.recv(65536)
    if not chunk:
        raise AssertionError("connection closed inside a response body")
    return chunk


# The access-log line without colour: tag, time, status, latency, client, method, path.
ACCESS_LINE = re.compile(
    rb"^\[TALLY\] (\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2}) \| (\d{3}) \| (.{13,}) \| (.{15,}) \|"
    rb" (\S+ *?)  (\".*\")$")


class Balancer:
    """nginx in a directory of its own, round robin over `ports` on 127.0.0.1."""

    def __init__(self, ports):
        self.dir = tempfile.mkdtemp(prefix="tally-nginx-")
        os.chmod(self.dir, 0o755)  # a root master hands requests to workers running as nobody
        self.port = free_port()
        servers = "".join("    server 127.0.0.1:%d;\n" % port for port in ports)
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write("pid %(d)s/nginx.pid;\nerror_log %(d)s/error.log;\nworker_processes 2;\n"
                    "events { worker_connections 4096; }\n"
                    "http {\n  access_log off;\n  client_body_temp_path %(d)s/body;\n"
                    "  proxy_temp_path %(d)s/proxy;\n"
                    "  upstream tally {\n%(servers)s    keepalive 64;\n  }\n"
                    "  server {\n    listen 127.0.0.1:%(port)d;\n"
                    "    location / { proxy_pass http://tally; proxy_http_version 1.1;\n"
                    "      proxy_set_header Connection \"\"; proxy_read_timeout 120s; }\n"
                    "  }\n}\n"
                    % {"d": self.dir, "servers": servers, "port": self.port})
        self.process = subprocess.Popen([NGINX, "-p", self.dir, "-c", "nginx.conf",
                                         "-g", "daemon off;"], stdin=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("nginx exited: %s" % open(
                    os.path.join(self.dir, "error.log")).read())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("nginx did not listen")

    def request(self, method, path, body=None):
        front = Service.__new__(Service)
        front.port = self.port
        return front.request(method, path, body)

    def stop(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Sibling:
    """One more tally process on a service's working directory and database."""

    def __init__(self, service):
        self.port = free_port()
        self.out_path = os.path.join(service.dir, "stdout-%d.txt" % self.port)
        self.out = open(self.out_path, "wb")
        self.process = subprocess.Popen([BINARY, "-port", "127.0.0.1:%d" % self.port],
                                        cwd=service.dir, env=service.env, stdout=self.out,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 10
        while True:
            if self.process.poll() is not None or time.time() > deadline:
                raise AssertionError("tally did not listen: %s" % self.stdout())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.02)

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.out.close()


class ServiceTestCase(unittest.TestCase):
    """Gives each test method self.service built by make_service(), stopped afterwards."""

    def start_service(self, **kwargs):
        service = Service(**kwargs)
        self.addCleanup(service.stop)
        return service.start()
