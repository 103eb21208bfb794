"""deploy/tally.service passes `systemd-analyze verify` without a word, and the check notices
a planted fault. The copy names the built binary, which verify requires to exist."""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.environ.get("TALLY_UNIT", os.path.join(ROOT, "deploy", "tally.service"))
BINARY = os.path.abspath(os.environ.get("TALLY_BINARY", os.path.join(ROOT, "build", "tally")))
INSTALLED = "ExecStart=/usr/local/bin/tally "


def verify(text):
    """Runs verify on text as tally.service; returns (status, everything it printed)."""
    directory = tempfile.mkdtemp(prefix="tally-unit-")
    try:
        path = os.path.join(directory, "tally.service")
        with open(path, "w") as f:
            f.write(text)
        result = subprocess.run(["systemd-analyze", "verify", path], capture_output=True,
                                text=True, cwd=directory)
        return result.returncode, result.stdout + result.stderr
    finally:
        shutil.rmtree(directory, ignore_errors=True)


class SystemdUnit(unittest.TestCase):
    def setUp(self):
        with open(UNIT) as f:
            text = f.read()
        self.assertEqual(text.count(INSTALLED), 1, "ExecStart names the installed binary")
        self.unit = text.replace(INSTALLED, "ExecStart=%s " % BINARY)

    def test_the_unit_verifies_cleanly(self):
        # verify warns about unknown keys and bad values but still exits 0: both must be quiet.
        self.assertEqual(verify(self.unit), (0, ""))

    def test_the_check_catches_a_planted_fault(self):
        plants = [("a misspelt key", "\nRestart=on-failure\n", "\nRestrat=on-failure\n"),
                  ("a bad value", "\nTasksMax=4200\n", "\nTasksMax=42OO\n"),
                  ("a missing binary", "ExecStart=%s " % BINARY, "ExecStart=/nonexistent/tally ")]
        for name, original, planted in plants:
            with self.subTest(plant=name):
                self.assertEqual(self.unit.count(original), 1)
                self.assertNotEqual(verify(self.unit.replace(original, planted)), (0, ""))


if __name__ == "__main__":
    unittest.main()
