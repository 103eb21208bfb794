"""deploy/tally-backup with its service and timer: both units verify, and the backup command
run while completions are being written gives copies that pass their check, keeps the newest
ones, and restores into a fresh directory where the service serves exact books."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "e2e"))
from harness import ROOT, Service  # noqa: E402

SCRIPT = os.path.join(ROOT, "deploy", "tally-backup")
UNITS = ["tally-backup.service", "tally-backup.timer"]
INSTALLED = "ExecStart=/usr/local/bin/tally-backup "
USERS = ("INSERT INTO users VALUES (1, 'Ann', '', 'user', 10), (2, 'Ben', '', 'user', 0);"
         "INSERT INTO activities VALUES (2, 'Run', 5), (3, 'Read', 2);")
COPY_NAME = re.compile(r"^data-\d{8}T\d{6}Z\.db$")


def verify(texts):
    """systemd-analyze verify on the units {name: text}, side by side."""
    directory = tempfile.mkdtemp(prefix="tally-units-")
    try:
        for name, text in texts.items():
            with open(os.path.join(directory, name), "w") as f:
                f.write(text)
        result = subprocess.run(["systemd-analyze", "verify"] +
                                [os.path.join(directory, name) for name in texts],
                                capture_output=True, text=True, cwd=directory)
        return result.returncode, result.stdout + result.stderr
    finally:
        shutil.rmtree(directory, ignore_errors=True)


class BackupUnits(unittest.TestCase):
    def units(self):
        texts = {}
        for name in UNITS:
            with open(os.path.join(ROOT, "deploy", name)) as f:
                texts[name] = f.read()
        self.assertEqual(texts["tally-backup.service"].count(INSTALLED), 1)
        texts["tally-backup.service"] = texts["tally-backup.service"].replace(
            INSTALLED, "ExecStart=%s " % SCRIPT)
        return texts

    def test_both_units_verify_cleanly_and_a_planted_fault_is_caught(self):
        texts = self.units()
        self.assertEqual(verify(texts), (0, ""))
        planted = dict(texts)
        planted["tally-backup.timer"] = texts["tally-backup.timer"].replace(
            "OnCalendar=daily", "OnCalendar=dayly")
        self.assertNotEqual(verify(planted), (0, ""))


class BackupCommand(unittest.TestCase):
    def run_backup(self, service, *args):
        return subprocess.run([SCRIPT, "database/data.db", "database/backups"] + list(args),
                              cwd=service.dir, capture_output=True, text=True)

    def test_copies_taken_while_writing_restore_with_exact_books(self):
        service = Service(sql=USERS, mode="release", wal=True)
        restored = None
        self.addCleanup(lambda: restored and restored.stop())
        self.addCleanup(service.stop)
        service.start()
        stop = threading.Event()
        answered = []

        def writer(uid):
            n = 0
            while not stop.is_set():
                n += 1
                body = json.dumps({"uid": uid, "tid": 2, "time": "t%d" % n,
                                   "pointsGained": uid + 1})
                answered.append(service.request("POST", "/completeTask", body).status)

        writers = [threading.Thread(target=writer, args=(uid,)) for uid in (1, 2, 1, 2)]
        for t in writers:
            t.start()
        try:
            time.sleep(0.3)
            outputs = []
            for _ in range(3):
                done = self.run_backup(service, "2")
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                outputs.append(done.stdout)
                time.sleep(1.05)  # copies are named by the second
        finally:
            stop.set()
            for t in writers:
                t.join()
        self.assertEqual(set(answered), {200})
        backups = os.path.join(service.dir, "database", "backups")
        kept = sorted(os.listdir(backups))
        self.assertEqual(len(kept), 2, kept)
        self.assertTrue(all(COPY_NAME.match(name) for name in kept), kept)
        self.assertEqual(outputs[-1], "tally-backup: database/backups/%s\n" % kept[-1])

        # The restore drill: the newest copy as data.db of a fresh working directory.
        restored = Service(sql=False, mode="release")
        shutil.copy(os.path.join(backups, kept[-1]), restored.db_path)
        restored.start()
        history = restored.query("SELECT uid, pointsGained FROM history")
        self.assertGreater(len(history), 0)
        self.assertLess(len(history), len(answered))
        points = {1: 10, 2: 0}
        for uid, gained in history:
            points[uid] += gained
        served = json.loads(restored.request("GET", "/getUserPoints").body)
        self.assertEqual(served, {"userPoints": [{"name": "Ann", "points": points[1]},
                                                 {"name": "Ben", "points": points[2]}]})
        report = json.loads(restored.request("GET", "/getHistory").body)["history"]
        self.assertEqual(len(report), len(history))
        self.assertEqual(restored.query("PRAGMA integrity_check"), [("ok",)])

    def test_refusals(self):
        service = Service(sql=USERS)
        self.addCleanup(service.stop)
        cases = [(["0"], 2, "tally-backup: KEEP must be a whole number above 0: 0\n"),
                 (["x"], 2, "tally-backup: KEEP must be a whole number above 0: x\n")]
        for args, status, err in cases:
            with self.subTest(args=args):
                done = self.run_backup(service, *args)
                self.assertEqual((done.returncode, done.stderr), (status, err))
        done = subprocess.run([SCRIPT, "database/missing.db"], cwd=service.dir,
                              capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr),
                         (1, "tally-backup: no database at database/missing.db\n"))
        self.assertFalse(os.path.exists(os.path.join(service.dir, "database", "backups")))


if __name__ == "__main__":
    unittest.main()
