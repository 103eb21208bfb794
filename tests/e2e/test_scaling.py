"""Beyond one process: several services behind a real nginx balancer on one database, the
PostgreSQL engine's settings, its secrets, its pool and its recovery from a server restart.

The balanced suite runs on whichever engine the suite runs on: three processes on one SQLite
file in WAL mode, or on one PostgreSQL database. The PostgreSQL-only tests skip without a
cluster (tests/e2e/postgresql.py starts one).
"""
import json
import threading
import time
import unittest

from faults import Traffic
from harness import CLUSTER, Balancer, Service, ServiceTestCase, Sibling, free_port
from postgresql import SECRET_USER

USERS = ("INSERT INTO users VALUES (1, 'Ann', '', 'user', 10), (2, 'Ben', '', 'user', 0);"
         "INSERT INTO activities (name, points) VALUES ('Run', 5), ('Read', 2);")
postgresql_only = unittest.skipIf(CLUSTER is None, "needs the PostgreSQL cluster")


def completion(uid, token, points):
    return json.dumps({"uid": uid, "tid": 1, "time": token, "pointsGained": points})


def fire(send, bodies, threads):
    """Sends every body from `threads` threads at once; returns [(body, status, answer)]."""
    results = []
    lock = threading.Lock()
    start = threading.Barrier(threads)

    def worker(share):
        start.wait()
        for body in share:
            try:
                response = send(body)
                outcome = (body, response.status, response.body)
            except (OSError, AssertionError) as failure:
                outcome = (body, None, repr(failure).encode())
            with lock:
                results.append(outcome)

    workers = [threading.Thread(target=worker, args=(bodies[n::threads],))
               for n in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return results


class Balanced(ServiceTestCase):
    def test_three_processes_behind_nginx_keep_exact_books(self):
        service = self.start_service(sql=USERS, wal=True, mode="release")
        siblings = [Sibling(service), Sibling(service)]
        for sibling in siblings:
            self.addCleanup(sibling.stop)
        balancer = Balancer([service.port] + [s.port for s in siblings])
        self.addCleanup(balancer.stop)

        count = 2000
        bodies = [completion(1 + n % 2, "c%d" % n, n % 7 + 1) for n in range(count)]
        results = fire(lambda body: balancer.request("POST", "/completeTask", body), bodies, 100)

        self.assertEqual(len(results), count)
        unexpected = [r for r in results if r[1] not in (200, 304)]
        self.assertEqual(unexpected[:5], [])
        ok = [json.loads(body) for body, status, _ in results if status == 200]
        self.assertGreater(len(ok), count // 2)
        expected = {1: 10, 2: 0}
        for done in ok:
            expected[done["uid"]] += done["pointsGained"]
        self.assertEqual(service.query("SELECT uid, points FROM users ORDER BY uid"),
                         sorted(expected.items()))
        self.assertEqual(service.query("SELECT count(*) FROM history"), [(len(ok),)])
        self.assertEqual(sorted(t for (t,) in service.query("SELECT time FROM history")),
                         sorted(done["time"] for done in ok))
        # Round robin: every process answered its third of the completions.
        for out in [service.stdout()] + [s.stdout() for s in siblings]:
            self.assertGreater(out.count(b'"/completeTask"'), count // 4)
        listing = balancer.request("GET", "/getTasks")
        self.assertEqual(listing.status, 200)

    def test_a_process_that_died_costs_no_request(self):
        # nginx's default proxy_next_upstream passes a request that reached no process to the
        # next one, and never sends a POST a second time.
        service = self.start_service(sql=USERS, wal=True, mode="release")
        siblings = [Sibling(service), Sibling(service)]
        self.addCleanup(siblings[1].stop)
        balancer = Balancer([service.port] + [s.port for s in siblings])
        self.addCleanup(balancer.stop)
        siblings[0].stop()
        statuses = [balancer.request("POST", "/completeTask", completion(1, "d%d" % n, 1)).status
                    for n in range(12)]
        statuses += [balancer.request("GET", "/getTasks").status for _ in range(6)]
        self.assertEqual(statuses, [200] * 18)
        self.assertEqual(service.query("SELECT points FROM users WHERE uid = 1"), [(22,)])
        self.assertEqual(service.query("SELECT count(*) FROM history"), [(12,)])


@postgresql_only
class Secrets(unittest.TestCase):
    def start(self, url, mode=None, **env):
        service = Service(sql=USERS, mode=mode, env=dict(env, TALLY_DATABASE_URL=url))
        self.addCleanup(service.stop)
        return service

    def test_the_password_appears_in_no_output(self):
        probe = self.start("")
        # A wrong password ends start-up (test_faults.py); a server that is away does not.
        cases = [("right password", CLUSTER.url(probe.database, SECRET_USER, "correct%20horse"),
                  200, None),
                 ("no server", "postgresql://%s:%s@127.0.0.1:%d/x" % (
                     SECRET_USER, "correct%20horse", free_port()), 500, b"Connection refused")]
        for name, url, status, report in cases:
            with self.subTest(case=name):
                service = self.start(url).start()
                for path, body in [("/login", '{"name": "Ann"}'), ("/getTasks", None)]:
                    response = service.request("POST" if body else "GET", path, body)
                    self.assertEqual(response.status, status)
                if report:
                    err = service.wait_output(lambda d: report in d, stream="stderr")
                    self.assertIn(report, err)
                for stream in [service.stdout(), service.stderr()]:
                    for secret in [b"correct horse", b"correct%20horse", b"horse battery",
                                   b"horse%20battery"]:
                        self.assertNotIn(secret, stream)

    def test_bad_settings_end_start_up_without_quoting_the_url(self):
        cases = [({"TALLY_DATABASE_URL": "postgresql://u:se%zzcret@127.0.0.1/x"},
                  b"tally: TALLY_DATABASE_URL: is not a valid connection URI\n"),
                 ({"TALLY_DATABASE_URL": "postgresql://u@127.0.0.1/x",
                   "TALLY_DATABASE_READ_URL": "postgresql://u:se%zzcret@127.0.0.1/x"},
                  b"tally: TALLY_DATABASE_READ_URL: is not a valid connection URI\n"),
                 ({"TALLY_DATABASE_URL": "postgresql://u@127.0.0.1/x", "TALLY_DATABASE_POOL": "0"},
                  b"tally: TALLY_DATABASE_POOL: \"0\" is not a whole number from 1 to 10000\n"),
                 ({"TALLY_DATABASE_URL": "postgresql://u@127.0.0.1/x",
                   "TALLY_DATABASE_POOL": "16x"},
                  b"tally: TALLY_DATABASE_POOL: \"16x\" is not a whole number from 1 to 10000\n"),
                 ({"TALLY_DATABASE_URL": "postgresql://u@127.0.0.1/x",
                   "TALLY_DATABASE_READ_MAX_LAG": "5"},
                  b"tally: TALLY_DATABASE_READ_MAX_LAG: is set without TALLY_DATABASE_READ_URL\n")]
        for value in ["", "-1", "1s", "86400001"]:
            cases.append(({"TALLY_DATABASE_URL": "postgresql://u@127.0.0.1/x",
                           "TALLY_DATABASE_READ_URL": "postgresql://u@127.0.0.1/y",
                           "TALLY_DATABASE_READ_MAX_LAG": value},
                          b"tally: TALLY_DATABASE_READ_MAX_LAG: \"%s\" is not a whole number from"
                          b" 0 to 86400000\n" % value.encode()))
        for env, message in cases:
            with self.subTest(env=env):
                service = Service(sql=False, env=env)
                self.addCleanup(service.stop)
                self.assertEqual(service.run_to_exit(), (2, b"", message))


@postgresql_only
class Pool(ServiceTestCase):
    def test_requests_wait_for_one_of_the_pooled_connections(self):
        for setting, size in [("3", 3), (None, 16)]:
            with self.subTest(pool=setting):
                env = {"TALLY_DATABASE_POOL": setting} if setting else {}
                service = self.start_service(sql=USERS, env=env, mode="release")
                seen = []
                done = threading.Event()

                def watch():
                    while not done.is_set():
                        seen.append(CLUSTER.rows(
                            "SELECT count(*) FROM pg_stat_activity WHERE datname = '%s'"
                            " AND backend_type = 'client backend'" % service.database)[0][0])
                        time.sleep(0.01)

                watcher = threading.Thread(target=watch)
                watcher.start()
                bodies = [completion(1, "p%d" % n, 1) for n in range(400)]
                results = fire(lambda body: service.request("POST", "/completeTask", body),
                               bodies, 48)
                results += fire(lambda body: service.request("GET", "/getHistory"),
                                bodies[:64], 48)
                done.set()
                watcher.join()
                self.assertEqual(sorted({status for _, status, _ in results}), [200])
                self.assertLessEqual(max(seen), size)
                self.assertGreater(max(seen), 1)
                self.assertEqual(service.query("SELECT points FROM users WHERE uid = 1"),
                                 [(410,)])
                service.stop()


@postgresql_only
class Restart(ServiceTestCase):
    def test_a_server_restart_loses_no_answered_completion(self):
        service = self.start_service(sql=USERS, mode="release")

        def credit(token):
            return service.request("POST", "/completeTask", completion(1, token, 3))

        with Traffic(credit, clients=8) as traffic:
            time.sleep(1)
            before = len(traffic.answered())
            CLUSTER.restart("fast")
            # The next requests after the restart are answered without restarting tally; a write
            # outside a transaction is never retried, so it shows that no dropped connection is
            # handed out.
            added = service.request("POST", "/addTask", '{"name": "Swim", "points": 4}')
            first = service.request("POST", "/completeTask", completion(2, "after", 4))
            time.sleep(1)
        answered = traffic.answered()
        statuses = {s for got in traffic.answers.values() for s in got if s is not None}

        self.assertGreater(before, 0)
        self.assertEqual(added.status, 200)
        self.assertEqual((first.status, json.loads(first.body)["pointsGained"]), (200, 4))
        self.assertTrue(statuses <= {200, 304, 500}, statuses)
        self.assertGreater(len(answered), before)  # traffic went on after the restart
        stored = [t for (t,) in service.query("SELECT time FROM history WHERE uid = 1")]
        self.assertEqual(len(stored), len(set(stored)))
        self.assertTrue(answered <= set(stored), answered - set(stored))
        # Every stored completion was credited with it, in one transaction.
        self.assertEqual(service.query("SELECT points FROM users ORDER BY uid"),
                         [(10 + 3 * len(stored),), (4,)])


@postgresql_only
class ReadReplica(ServiceTestCase):
    def test_reads_go_to_the_read_url_and_writes_to_the_primary(self):
        # A second database stands in for a replica: what each answer shows tells which one
        # served it.
        replica = Service(sql="INSERT INTO activities (name, points) VALUES ('Replica', 1);"
                              "INSERT INTO users VALUES (1, 'Ann', '', 'user', 99);")
        self.addCleanup(replica.stop)
        service = self.start_service(
            sql=USERS, env={"TALLY_DATABASE_READ_URL": CLUSTER.url(replica.database)})
        tasks = json.loads(service.request("GET", "/getTasks").body)["tasks"]
        self.assertEqual([t["name"] for t in tasks], ["Replica"])
        self.assertEqual(service.request("POST", "/addTask",
                                         '{"name": "Swim", "points": 4}').status, 200)
        self.assertEqual(service.request("POST", "/completeTask",
                                         completion(1, "t", 5)).status, 200)
        self.assertEqual(service.query("SELECT name FROM activities ORDER BY taskId"),
                         [("Run",), ("Read",), ("Swim",)])
        self.assertEqual(service.query("SELECT points FROM users WHERE uid = 1"), [(15,)])
        self.assertEqual(json.loads(service.request("GET", "/getUserPoints").body)["userPoints"],
                         [{"name": "Ann", "points": 99}])
        # Sign-in reads the primary: the account as the completion left it.
        login = service.request("POST", "/login", '{"name": "Ann"}')
        self.assertEqual(json.loads(login.body)["points"], 15)

    def test_a_streaming_standby_serves_the_reads(self):
        standby = CLUSTER.standby()
        self.addCleanup(standby.remove)
        service = self.start_service(sql=USERS, mode="release")
        service.env["TALLY_DATABASE_READ_URL"] = standby.url(service.database)
        service.stop_process()
        standby.await_database(service.database)  # start-up connects to it
        service.start()
        # Writes reach the primary (the standby refuses them) and come back through replication.
        self.assertEqual(service.request("POST", "/completeTask", completion(1, "s", 5)).status,
                         200)
        self.assertEqual(service.request("POST", "/addTask", '{"name": "Swim", "points": 4}')
                         .status, 200)
        deadline = time.time() + 30
        while time.time() < deadline:
            points = {p["name"]: p["points"] for p in json.loads(
                service.request("GET", "/getUserPoints").body)["userPoints"]}
            tasks = json.loads(service.request("GET", "/getTasks").body)["tasks"]
            if points["Ann"] == 15 and len(tasks) == 3:
                break
            time.sleep(0.1)
        # Compared whole: an updated row may move in PostgreSQL's storage, and with it its place.
        self.assertEqual(points, {"Ann": 15, "Ben": 0})
        self.assertEqual([t["name"] for t in tasks], ["Run", "Read", "Swim"])
        history = json.loads(service.request("GET", "/getHistory").body)["history"]
        self.assertEqual(history, [{"user": "Ann", "task": "Run", "time": "s",
                                    "pointsGained": 5}])
        self.assertEqual(standby.rows("SELECT pg_is_in_recovery()"), [(True,)])


if __name__ == "__main__":
    unittest.main()
