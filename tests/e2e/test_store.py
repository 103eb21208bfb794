"""The database handle seen from outside: locks held by other processes, the pool's setting and
the descriptors the process may open."""
import os
import resource
import sqlite3
import threading
import unittest

from harness import Service, ServiceTestCase, sqlite_only

DATA = ("INSERT INTO users VALUES (1, 'Ann', '', 'user', 10);"
        "INSERT INTO activities VALUES (2, 'Run', 5);"
        "INSERT INTO history VALUES (1, 2, 't', 5);")
LISTINGS = ("/getTasks", "/getUserPoints", "/getHistory")


@sqlite_only("a lock on the file; PostgreSQL's readers never wait for a writer")
class LockedDatabase(ServiceTestCase):
    # Waits the busy timeout once (about five seconds) for every request at the same time.
    def test_a_locked_file_fails_listings_with_its_error_in_every_pool_state(self):
        warm = self.start_service(sql=DATA)
        for path in LISTINGS:
            self.assertEqual(warm.request("GET", path).status, 200)
        cold = self.start_service(sql=DATA)
        holders = []
        for service in (warm, cold):
            holder = sqlite3.connect(service.db_path, isolation_level=None)
            holder.execute("BEGIN EXCLUSIVE")
            holders.append(holder)
        answers = {}

        def ask(name, service, path):
            answers[name, path] = service.request("GET", path)

        askers = [threading.Thread(target=ask, args=(name, service, path))
                  for name, service in (("warm", warm), ("cold", cold)) for path in LISTINGS]
        try:
            for asker in askers:
                asker.start()
            for asker in askers:
                asker.join()
        finally:
            for holder in holders:
                holder.execute("ROLLBACK")
                holder.close()
        for (name, path), response in sorted(answers.items()):
            with self.subTest(pool=name, path=path):
                self.assertEqual((response.status, response.body), (500, b""))
        for name, service in (("warm", warm), ("cold", cold)):
            with self.subTest(pool=name):
                reports = service.wait_output(
                    lambda d: d.count(b"database is locked") >= len(LISTINGS), stream="stderr")
                self.assertEqual(reports.count(b"database is locked"), len(LISTINGS), reports)
        # Once the lock is gone, the same pool answers again.
        self.assertEqual(warm.request("GET", "/getTasks").status, 200)


class PoolSetting(ServiceTestCase):
    def test_idle_connections_setting(self):
        for value in ("0", "64"):
            with self.subTest(value=value):
                service = self.start_service(sql=DATA, env={"TALLY_POOL_IDLE": value})
                for _ in range(3):
                    self.assertEqual(service.request("GET", "/getHistory").status, 200)
        for value in ("", "-1", "2x", " 2", "65537", "99999999999999999999"):
            with self.subTest(value=value):
                service = Service(env={"TALLY_POOL_IDLE": value})
                self.addCleanup(service.stop)
                status, out, err = service.run_to_exit()
                self.assertEqual(status, 2)
                self.assertEqual(err, ('tally: TALLY_POOL_IDLE: "%s" is not a whole number from 0 '
                                       'to 65536\n' % value).encode())


class DescriptorLimit(ServiceTestCase):
    def test_the_soft_limit_is_raised_to_the_hard_one(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard <= 256:
            self.skipTest("the hard limit leaves nothing to raise")
        service = Service()
        self.addCleanup(service.stop)
        service.start(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard)))
        with open("/proc/%d/limits" % service.process.pid) as f:
            line = next(line for line in f if line.startswith("Max open files"))
        limit = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
        self.assertEqual(line.split()[3:5], [limit, limit], line)


if __name__ == "__main__":
    unittest.main()
