"""A throw-away PostgreSQL cluster for the tests and the benchmarks.

  python3 tests/e2e/postgresql.py [--set NAME=VALUE]... COMMAND [ARGUMENT...]

starts a cluster made with initdb in a temporary directory, on a free loopback port, runs the
command with TALLY_TEST_POSTGRESQL naming the cluster's description file (and
TALLY_TEST_POSTGRESQL_URL its administrator's connection URI), then stops the cluster
and removes the directory; the exit status is the command's. The server never runs as root: a
root caller runs it as the user "nobody". Each --set adds a server setting (postgresql.conf). Cluster.from_environment() gives tests the running
cluster (to create databases, restart the server).
"""
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time

BIN = "/usr/lib/postgresql/15/bin"
ADMIN = "tally"  # the cluster's superuser, trusted on loopback
SECRET_USER = "vault"  # signs in with a password, for the tests that keep it out of every text


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    """netns: the network namespace the server and psql run in (None: this process's own)."""

    def __init__(self, directory, port, user, host="127.0.0.1", netns=None):
        self.directory = directory
        self.port = port
        self.user = user  # the server's own account
        self.host = host
        self.netns = netns

    @property
    def data(self):
        return os.path.join(self.directory, "data")

    @classmethod
    def create(cls, settings=(), host="127.0.0.1", netns=None, clients="127.0.0.1/32", port=None,
               listen=None, parent=None):
        """clients: the addresses (CIDR) trusted to connect, besides the password account's;
        listen: the addresses to listen on (default: host); parent: where its directory goes
        (default: the system's temporary directory)."""
        directory = tempfile.mkdtemp(prefix="tally-postgresql-", dir=parent)
        user = "nobody" if os.getuid() == 0 else pwd.getpwuid(os.getuid()).pw_name
        account = pwd.getpwnam(user)
        os.chown(directory, account.pw_uid, account.pw_gid)
        cluster = cls(directory, port or free_port(), user, host, netns)
        cluster._as_server(["initdb", "-D", cluster.data, "-U", ADMIN, "-E", "UTF8",
                            "--no-locale", "--auth=trust"])
        with open(os.path.join(cluster.data, "pg_hba.conf"), "w") as f:
            f.write("local all all trust\n"
                    "host all %s %s scram-sha-256\n"
                    "host all all %s trust\n"
                    "host all all 127.0.0.1/32 trust\n"
                    "host replication all %s trust\n" % (SECRET_USER, clients, clients, clients))
        with open(os.path.join(cluster.data, "postgresql.conf"), "a") as f:
            f.write("listen_addresses = '%s'\nport = %d\nunix_socket_directories = '%s'\n"
                    "max_connections = 300\n" % (listen or host, cluster.port, directory))
            for line in settings:
                f.write(line + "\n")
        cluster.start()
        return cluster

    @classmethod
    def from_environment(cls):
        path = os.environ.get("TALLY_TEST_POSTGRESQL")
        if not path:
            return None
        with open(path) as f:
            d = json.load(f)
        return cls(d["directory"], d["port"], d["user"])

    def describe(self):
        path = os.path.join(self.directory, "cluster.json")
        with open(path, "w") as f:
            json.dump({"directory": self.directory, "port": self.port, "user": self.user}, f)
        return path

    def _in_netns(self, command):
        # Joins the network namespace only (see tests/hosts/bed.py's exec_prefix).
        if not self.netns:
            return command
        return ["nsenter", "--net=/run/netns/%s" % self.netns, "--"] + command

    def _as_server(self, command, check=True):
        account = pwd.getpwnam(self.user)
        command = [os.path.join(BIN, command[0])] + command[1:]
        if self.netns:  # entering the namespace needs root; the account is taken after it
            command = self._in_netns(["setpriv", "--reuid=%d" % account.pw_uid,
                                      "--regid=%d" % account.pw_gid, "--clear-groups"] + command)
            return subprocess.run(command, check=check, cwd=self.directory,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        return subprocess.run(command, check=check, user=account.pw_uid, group=account.pw_gid,
                              extra_groups=[], cwd=self.directory, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def pg_ctl(self, *arguments, check=True):
        return self._as_server(["pg_ctl", "-D", self.data, "-w", "-t", "60",
                                "-l", os.path.join(self.directory, "server.log")]
                               + list(arguments), check=check)

    def start(self):
        self.pg_ctl("start")

    def stop(self, mode="fast"):
        self.pg_ctl("stop", "-m", mode, check=False)

    def restart(self, mode="fast"):
        self.pg_ctl("restart", "-m", mode)

    def url(self, database="postgres", user=ADMIN, password=None):
        credentials = user if password is None else "%s:%s" % (user, password)
        return "postgresql://%s@%s:%d/%s" % (credentials, self.host, self.port, database)

    def psql(self, sql, database="postgres", check=True):
        """Runs SQL text (many statements) and returns psql's output."""
        done = subprocess.run(self._in_netns(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-At",
                                              "-d", self.url(database)]), input=sql.encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if check and done.returncode != 0:
            raise AssertionError("psql failed: %s\n%s" % (done.stderr.decode(), sql[:2000]))
        return done.stdout.decode()

    def rows(self, sql, database="postgres"):
        """The rows of one query as tuples, with the server's own types (numbers stay numbers)."""
        out = self.psql("SELECT coalesce(json_agg(r), '[]') FROM (%s) r" % sql, database)
        return [tuple(row.values()) for row in json.loads(out)]

    def await_database(self, database, within=30):
        """Waits until a standby has the database, which it has once it has replayed its
        creation."""
        deadline = time.time() + within
        while not self.rows("SELECT count(*) FROM pg_database WHERE datname = '%s'"
                            % database)[0][0] and time.time() < deadline:
            time.sleep(0.05)

    def standby(self, host=None, netns=None, port=None, parent=None):
        """A hot standby of this cluster by streaming replication, on a port of its own (or on
        an address of its own in another namespace)."""
        directory = tempfile.mkdtemp(prefix="tally-postgresql-standby-", dir=parent)
        account = pwd.getpwnam(self.user)
        os.chown(directory, account.pw_uid, account.pw_gid)
        standby = Cluster(directory, port or free_port(), self.user, host or self.host, netns)
        standby._as_server(["pg_basebackup", "-h", self.host, "-p", str(self.port), "-U", ADMIN,
                            "-D", standby.data, "--write-recovery-conf", "--checkpoint=fast"])
        with open(os.path.join(standby.data, "postgresql.conf"), "a") as f:
            f.write("listen_addresses = '%s'\nport = %d\nunix_socket_directories = '%s'\n"
                    % (standby.host, standby.port, directory))
        standby.start()
        return standby

    def remove(self):
        self.stop("immediate")
        shutil.rmtree(self.directory, ignore_errors=True)


def main(argv):
    settings = []
    while len(argv) >= 2 and argv[0] == "--set":
        settings.append(argv[1].replace("=", " = ", 1))
        argv = argv[2:]
    cluster = Cluster.create(settings)
    try:
        cluster.psql("CREATE ROLE %s LOGIN SUPERUSER PASSWORD 'correct horse';" % SECRET_USER)
        env = dict(os.environ, TALLY_TEST_POSTGRESQL=cluster.describe(),
                   TALLY_TEST_POSTGRESQL_URL=cluster.url())
        return subprocess.call(argv, env=env)
    finally:
        cluster.remove()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
