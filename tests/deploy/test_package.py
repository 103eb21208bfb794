"""The Debian package: `cpack -G DEB` builds it, lintian finds no error in it, and a fresh
Debian 12 root (made once with debootstrap and kept, then copied for each run) takes it with
`apt-get install ./tally_*.deb`. There, without systemd running, the maintainer scripts make
the user and the working directory and start nothing; the service runs as the unit runs it and
answers, stops gracefully and is backed up; removing keeps the database, purging deletes it.

Needs root (debootstrap, chroot) and the Debian mirror this machine's apt uses.
  TALLY_DEBIAN_ROOT  where the kept root lives (default /var/tmp/tally-debian)
"""
import glob
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "e2e"))
from harness import ROOT, free_port  # noqa: E402

BUILD = os.path.abspath(os.environ.get("TALLY_BUILD_DIR", os.path.join(ROOT, "build")))
KEPT = os.environ.get("TALLY_DEBIAN_ROOT", "/var/tmp/tally-debian")
UNIT = "/usr/lib/systemd/system/tally.service"


def mirror():
    for path, pattern in [("/etc/apt/sources.list.d/debian.sources", r"^URIs:\s*(\S+)"),
                          ("/etc/apt/sources.list", r"^deb\s+(?:\[[^]]*\]\s+)?(\S*debian\S*)")]:
        try:
            with open(path) as f:
                found = re.search(pattern, f.read(), re.M)
        except OSError:
            continue
        if found:
            return found.group(1)
    return "http://deb.debian.org/debian"


def kept_root():
    """The kept minimal bookworm root, made on first use."""
    base = os.path.join(KEPT, "base")
    if not os.path.exists(os.path.join(base, "bin", "bash")):
        partial = base + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        os.makedirs(KEPT, exist_ok=True)
        with open(os.path.join(KEPT, "debootstrap.log"), "wb") as log:
            subprocess.run(["debootstrap", "--variant=minbase", "bookworm", partial, mirror()],
                           stdout=log, stderr=subprocess.STDOUT, check=True)
        os.rename(partial, base)
    return base


class Chroot:
    """A throw-away copy of the kept root, with /proc and /dev, and the host's name servers."""

    def __init__(self):
        base = kept_root()  # makes KEPT on a machine that has none yet
        self.dir = tempfile.mkdtemp(prefix="tally-debian-", dir=KEPT)
        subprocess.run(["cp", "-a", base + "/.", self.dir], check=True)
        shutil.copy("/etc/resolv.conf", os.path.join(self.dir, "etc", "resolv.conf"))
        self.mounted = []
        for name, command in [("proc", ["mount", "-t", "proc", "proc"]),
                              ("dev", ["mount", "--bind", "/dev"])]:
            target = os.path.join(self.dir, name)
            subprocess.run(command + [target], check=True)
            self.mounted.append(target)

    def path(self, inside):
        return os.path.join(self.dir, inside.lstrip("/"))

    def run(self, script, check=True):
        result = subprocess.run(
            ["chroot", self.dir, "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
             "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive", "/bin/sh", "-c", script],
            capture_output=True, text=True)
        if check and result.returncode != 0:
            raise AssertionError("%s: %d\n%s%s" % (script, result.returncode, result.stdout,
                                                    result.stderr))
        return result

    def processes(self):
        """Pids of processes whose root is this copy."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink("/proc/%s/root" % entry) == self.dir:
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def remove(self):
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for target in reversed(self.mounted):
            subprocess.run(["umount", "-l", target], capture_output=True)
        with open("/proc/mounts") as f:
            attached = any(" %s/" % self.dir in line for line in f)
        if not attached:  # never delete through a mount that is still attached
            shutil.rmtree(self.dir, ignore_errors=True)


def unit_command(text, port):
    """The unit's environment and command line, with the test's port."""
    environment = []
    for value in re.findall(r"^Environment=(.*)$", text, re.M):
        environment += shlex.split(value)
    command = re.search(r"^ExecStart=(.*)$", text, re.M).group(1)
    directory = re.search(r"^WorkingDirectory=(.*)$", text, re.M).group(1)
    user = re.search(r"^User=(.*)$", text, re.M).group(1)
    return environment, command.replace("127.0.0.1:8080", "127.0.0.1:%d" % port), directory, user


def get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


@unittest.skipUnless(os.geteuid() == 0, "needs root for debootstrap and chroot")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="tally-deb-")
        subprocess.run(["cpack", "-G", "DEB", "-B", cls.out], cwd=BUILD, check=True,
                       capture_output=True)
        found = glob.glob(os.path.join(cls.out, "tally_*.deb"))
        assert len(found) == 1, found
        cls.deb = found[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def test_the_name_the_contents_and_lintian(self):
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            version = re.search(r"project\(tally VERSION (\S+)", f.read()).group(1)
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                              text=True).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), "tally_%s_%s.deb" % (version, arch))
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True,
                                 text=True).stdout
        for path in ["./usr/bin/tally", "./usr/bin/tally-passwd", "./usr/bin/tally-backup",
                     "./usr/share/tally/schema.sql", "./usr/share/tally/frontend/index.html",
                     "./usr/lib/systemd/system/tally.service",
                     "./usr/lib/systemd/system/tally-backup.timer",
                     "./usr/share/doc/tally/copyright", "./usr/share/doc/tally/changelog.gz"]:
            self.assertIn(" %s\n" % path, listing)
        depends = subprocess.run(["dpkg-deb", "-f", self.deb, "Depends"], capture_output=True,
                                 text=True).stdout
        for library in ["libc6", "libsqlite3-0", "libssl3", "libpq5", "libcrypt1", "sqlite3"]:
            self.assertIn(library, depends)
        checked = subprocess.run(["lintian", "--no-tag-display-limit", self.deb],
                                 capture_output=True, text=True)
        errors = [line for line in checked.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], checked.stdout)

    def test_install_serve_stop_back_up_remove_and_purge_in_a_fresh_root(self):
        root = Chroot()
        self.addCleanup(root.remove)
        shutil.copy(self.deb, root.path("/tmp"))
        name = os.path.basename(self.deb)
        installed = root.run("cd /tmp && apt-get install -y -q ./%s" % name, check=False)
        if installed.returncode != 0:  # the kept root's package lists may be stale
            root.run("apt-get update -q")
            installed = root.run("cd /tmp && apt-get install -y -q ./%s" % name)
        self.assertEqual(root.processes(), [], "the scripts started nothing without systemd")

        owners = root.run("stat -c '%n %U:%G %a' /var/lib/tally /var/lib/tally/database "
                          "/var/lib/tally/database/data.db; readlink /var/lib/tally/frontend; "
                          "getent passwd tally | cut -d: -f6,7").stdout
        self.assertEqual(owners, "/var/lib/tally root:root 755\n"
                                 "/var/lib/tally/database tally:tally 750\n"
                                 "/var/lib/tally/database/data.db tally:tally 640\n"
                                 "/usr/share/tally/frontend\n"
                                 "/var/lib/tally:/usr/sbin/nologin\n")
        self.assertTrue(os.path.islink(root.path(
            "/etc/systemd/system/multi-user.target.wants/tally.service")))

        # The service as the unit runs it.
        with open(root.path(UNIT)) as f:
            environment, command, directory, user = unit_command(f.read(), free_port())
        port = int(re.search(r"127\.0\.0\.1:(\d+)", command).group(1))
        self.assertIn("TALLY_SHUTDOWN_SECONDS=20", environment)
        uid = root.run("id -u %s" % user).stdout.strip()
        gid = root.run("id -g %s" % user).stdout.strip()
        served = subprocess.Popen(
            ["chroot", "--userspec=%s:%s" % (uid, gid), root.dir, "/usr/bin/env", "-i"] +
            environment + ["/bin/sh", "-c", "cd %s && exec %s" % (directory, command)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.time() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.time() > deadline or served.poll() is not None:
                        raise AssertionError(served.stderr.read() if served.poll() is not None
                                             else "not listening")
                    time.sleep(0.05)
            root.run("sqlite3 /var/lib/tally/database/data.db "
                     "\"INSERT INTO activities VALUES (1, 'Run', 5)\"")
            answer = get(port, "/getTasks")
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
            self.assertEqual(json.loads(answer.split(b"\r\n\r\n", 1)[1]),
                             {"tasks": [{"tid": 1, "name": "Run", "points": 5}]})
            self.assertIn(b"<title>", get(port, "/"))
            backed = root.run("cd /var/lib/tally && setpriv --reuid=%s --regid=%s --clear-groups "
                              "tally-backup database/data.db database/backups 7" % (uid, gid))
            copy = backed.stdout.strip().split(": ", 1)[1]
            self.assertEqual(root.run("sqlite3 /var/lib/tally/%s 'SELECT name FROM activities'"
                                      % copy).stdout, "Run\n")
            served.send_signal(signal.SIGTERM)
            self.assertEqual(served.wait(timeout=30), 0)
        finally:
            if served.poll() is None:
                served.kill()
            served.wait()
            served.stdout.close()
            served.stderr.close()

        root.run("apt-get remove -y -q tally")
        self.assertFalse(os.path.exists(root.path("/usr/bin/tally")))
        self.assertTrue(os.path.exists(root.path("/var/lib/tally/database/data.db")))
        self.assertTrue(os.path.exists(root.path("/var/lib/tally/" + copy)))
        root.run("apt-get purge -y -q tally")
        self.assertFalse(os.path.exists(root.path("/var/lib/tally")))
        self.assertEqual(root.processes(), [])


if __name__ == "__main__":
    unittest.main()
