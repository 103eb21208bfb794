"""tally-passwd: a hash that the sign-in accepts, no echo on a terminal, and its version."""
import os
import pty
import re
import select
import subprocess
import unittest

from harness import BINARY, ServiceTestCase

PASSWD = os.path.join(os.path.dirname(BINARY), "tally-passwd")


# Hashing is slow on purpose, and far slower in a sanitized build on a busy machine: the
# waits below only bound a program that hangs.
PATIENCE = 60


def read_until_exit(fd, process):
    """Everything the program writes to the terminal, until it ends."""
    data = b""
    while True:
        ready, _, _ = select.select([fd], [], [], PATIENCE)
        if not ready:
            break
        try:
            chunk = os.read(fd, 1024)
        except OSError:  # the other side closed
            break
        if not chunk:
            break
        data += chunk
    process.wait(timeout=PATIENCE)
    return data


class Passwd(ServiceTestCase):
    def test_a_piped_password_gives_a_hash_the_sign_in_accepts(self):
        result = subprocess.run([PASSWD], input=b"s3cret pass\n", capture_output=True)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        hashed = result.stdout.decode()
        self.assertRegex(hashed, r"^\$y\$[./0-9A-Za-z$]+\n$")
        service = self.start_service(
            sql="INSERT INTO users VALUES (1, 'ann', '%s', 'user', 0);" % hashed.strip())
        for password, status in [("s3cret pass", 200), ("s3cret", 404)]:
            with self.subTest(password=password):
                body = '{"name": "ann", "password": "%s"}' % password
                self.assertEqual(service.request("POST", "/login", body).status, status)

    def test_on_a_terminal_it_asks_and_does_not_echo(self):
        controller, terminal = pty.openpty()
        try:
            process = subprocess.Popen([PASSWD], stdin=terminal, stderr=terminal,
                                       stdout=subprocess.PIPE)
            os.close(terminal)
            terminal = None
            prompt = b""
            while not prompt.endswith(b"Password: "):
                ready, _, _ = select.select([controller], [], [], PATIENCE)
                self.assertTrue(ready, prompt)
                prompt += os.read(controller, 1024)
            os.write(controller, b"hidden-word\n")
            shown = read_until_exit(controller, process)
            out = process.stdout.read()
            process.stdout.close()
        finally:
            os.close(controller)
            if terminal is not None:
                os.close(terminal)
        self.assertEqual(process.returncode, 0)
        self.assertNotIn(b"hidden-word", prompt + shown)
        self.assertRegex(out, rb"^\$y\$[./0-9A-Za-z$]+\n$")

    def test_version_and_other_arguments(self):
        with open(os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
                os.path.abspath(__file__)))), "CMakeLists.txt")) as f:
            version = re.search(r"project\(tally VERSION (\S+)", f.read()).group(1)
        result = subprocess.run([PASSWD, "--version"], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "tally-passwd %s\n" % version, ""))
        result = subprocess.run([PASSWD, "--help"], input="x\n", capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout), (2, ""))
        self.assertTrue(result.stderr.startswith("usage: tally-passwd [--version]\n"))


if __name__ == "__main__":
    unittest.main()
