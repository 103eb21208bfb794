"""An upgrade as a rolling restart: two tally processes on one database behind the deployed
nginx.conf, each stopped with SIGTERM (the unit's graceful stop) and started again in turn,
while clients keep sending. No client sees an error, and every completion answered 200 is in
the books exactly once."""
import json
import shutil
import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "e2e"))
from harness import Service  # noqa: E402
from test_nginx import Proxy  # noqa: E402

USERS = ("INSERT INTO users VALUES (1, 'Ann', '', 'user', 0);"
         "INSERT INTO activities VALUES (2, 'Run', 5);")
CLIENTS = 6


class RollingRestart(unittest.TestCase):
    def test_restarting_each_process_in_turn_under_load_loses_no_request(self):
        env = {"TALLY_TRUSTED_PROXIES": "127.0.0.1", "TALLY_SHUTDOWN_SECONDS": "20"}
        first = Service(sql=USERS, mode="release", env=env, wal=True)
        # The second process shares the first one's directory and database.
        second = Service(sql=False, frontend=False, mode="release", env=env)
        second.dir_own = second.dir
        second.dir = first.dir
        second.stdout_path = os.path.join(first.dir, "stdout-second.txt")
        second.stderr_path = os.path.join(first.dir, "stderr-second.txt")
        proxy = None
        try:
            first.start()
            second.start()
            # As docs/operations.md sets them up: a refused connection never takes a process
            # out of the rotation, so the other one's restart cannot leave none.
            proxy = Proxy(first, ports=[first.port, second.port],
                          server_options=" max_fails=0").start()
            statuses = []
            lock = threading.Lock()
            stop = threading.Event()

            def client(index):
                body = json.dumps({"uid": 1, "tid": 2, "time": "t%d" % index,
                                   "pointsGained": 5})
                while not stop.is_set():
                    try:
                        status = proxy.request("POST", "/completeTask", body)[0]
                    except OSError as failed:
                        status = repr(failed)
                    with lock:
                        statuses.append(status)

            clients = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
            for t in clients:
                t.start()
            try:
                for service in (first, second):
                    time.sleep(1)
                    service.process.send_signal(signal.SIGTERM)
                    self.assertEqual(service.process.wait(timeout=30), 0, service.stderr())
                    service.out.close()
                    service.err.close()
                    time.sleep(0.3)
                    service.start()
                time.sleep(1)
            finally:
                stop.set()
                for t in clients:
                    t.join()
            errors = [s for s in statuses if s != 200]
            self.assertEqual(errors, [], b"".join(l + b"\n" for l in proxy.read("error.log").split(b"\n") if b"[error]" in l or b"[warn]" in l)[:3000])
            self.assertGreater(len(statuses), 50)
            self.assertEqual(first.query("SELECT count(*) FROM history"), [(len(statuses),)])
            self.assertEqual(first.query("SELECT points FROM users"), [(5 * len(statuses),)])
        finally:
            if proxy:
                proxy.stop()
            second.stop_process()

            shutil.rmtree(second.dir_own, ignore_errors=True)
            first.stop()


if __name__ == "__main__":
    unittest.main()
