"""tally over a network: three tally hosts behind an nginx balancer, a PostgreSQL primary and a
synchronous streaming standby, each host in a network namespace of its own, 0.5 ms apart one
way (bed.py). Checks what a single loopback cannot show: the answers, exact books under load
and loss, the cost of the history report's round trips, a partition and a failover.

A check that needs behaviour the service does not have yet runs and reports, marked as an
expected failure with the behaviour it waits for (see awaiting below); none is marked now. With
TALLY_HOSTS_STRICT=1 they count as ordinary checks.
"""
import functools
import json
import os
import sys
import threading
import time
import unittest

import bed as hosts
from bed import SERVICE_PORT, TALLY_HOSTS, address, database_url

# Cora's password is the sample's "cora-pass".
FIXTURE = ("INSERT INTO users VALUES (1, 'Ann', '', 'user', 10), (2, 'Ben', '', 'user', 0),"
           " (3, 'Cora',"
           " '$y$j9T$NFm08kXo3qF3wNz2RiXFc0$hX0mOSi13wuaVMPUDCSNElRRkt2oEPf7/cURsdTSXM8',"
           " 'admin', 0);"
           "INSERT INTO activities (name, points) VALUES ('Run', 5), ('Read', 2),"
           " ('Say \"hi\", then\nleave', 1);"
           "INSERT INTO history VALUES (1, 1, '2024-01-01 10:00:00', 5), (2, 2, 'x', 2);")
REPORT_ROWS = 20000
REPORT_PORT = SERVICE_PORT + 1
BED = None


def awaiting(behaviour):
    """Marks a check that fails until the service has `behaviour`: it runs, prints why it
    failed, and counts as an expected failure (a pass then fails the run, so that the mark
    goes). TALLY_HOSTS_STRICT=1 leaves the check unmarked."""
    def mark(check):
        @functools.wraps(check)
        def run(self):
            try:
                check(self)
            except AssertionError as failure:
                print("\n%s: awaiting %s: %s" % (check.__name__, behaviour, failure),
                      file=sys.stderr)
                raise
        if os.environ.get("TALLY_HOSTS_STRICT") == "1":
            return check
        return unittest.expectedFailure(run)
    return mark


def completion(uid, token, points, tid=1):
    return json.dumps({"uid": uid, "tid": tid, "time": token, "pointsGained": points})


def reset(database):
    """The fixture on a database, with the activities' ids counted from 1 again."""
    BED.primary.psql("TRUNCATE users, activities, history RESTART IDENTITY;" + FIXTURE, database)


def setUpModule():
    global BED
    if os.getuid() != 0:
        raise unittest.SkipTest("needs root for network namespaces")
    BED = hosts.Bed(one_way_ms=0.5)
    try:
        primary, _ = BED.start_database()
        with open(hosts.SCHEMA) as f:
            schema = f.read()
        for database in ("tally_ref", "report", "report_ref"):
            primary.psql("CREATE DATABASE %s TEMPLATE template0;" % database)
            primary.psql(schema, database)
        # The one-machine answers need no standby's acknowledgement either.
        primary.psql("ALTER DATABASE tally_ref SET synchronous_commit = local;")
        primary.psql("CREATE EXTENSION pg_stat_statements;")
        rows = ("INSERT INTO users SELECT n, 'user' || n, '', 'user', 0"
                " FROM generate_series(1, 100) n;"
                "INSERT INTO activities (name, points) SELECT 'task' || n, n"
                " FROM generate_series(1, 50) n;"
                "INSERT INTO history SELECT 1 + n %% 100, 1 + n %% 50, 't' || n, 1 + n %% 50"
                " FROM generate_series(1, %d) n;" % REPORT_ROWS)
        for database in ("report", "report_ref"):
            primary.psql(rows, database)
        for database in (hosts.DATABASE, "tally_ref"):
            reset(database)
        for host in TALLY_HOSTS:
            BED.start_tally(host)
        BED.start_tally("tally1", port=REPORT_PORT, env={"TALLY_DATABASE_URL": database_url(
            "report")})
        # One machine: tally beside the server, on loopback.
        BED.start_tally("primary", env={"TALLY_DATABASE_URL": primary.url(
            "tally_ref").replace(address("primary"), "127.0.0.1")})
        BED.start_tally("primary", port=REPORT_PORT, env={"TALLY_DATABASE_URL": primary.url(
            "report_ref").replace(address("primary"), "127.0.0.1")})
        BED.start_balancer()
    except BaseException:
        BED.close()
        raise


def tearDownModule():
    if BED:
        BED.close()


class Traffic:
    """Clients that send completions (and, if asked, reads) to hosts until stopped, and keep
    every request's outcome: (host, kind, token, status, sent, answered)."""

    def __init__(self, targets, prefix, timeout=40.0):
        self.outcomes = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.timeout = timeout
        self.threads = [threading.Thread(target=self._client, args=(host, kind, prefix, n))
                        for n, (host, kind) in enumerate(targets)]
        for thread in self.threads:
            thread.start()

    def _client(self, host, kind, prefix, n):
        i = 0
        while not self.stopping.is_set():
            token = "%s-%d-%d" % (prefix, n, i)
            i += 1
            sent = time.monotonic()
            try:
                if kind == "write":
                    status = BED.request(host, "POST", "/completeTask",
                                         completion(1 + n % 2, token, 3),
                                         timeout=self.timeout).status
                else:
                    status = BED.request(host, "GET", "/getTasks", timeout=self.timeout).status
            except (OSError, AssertionError):
                status = None
            with self.lock:
                self.outcomes.append((host, kind, token, status, sent, time.monotonic()))
            if status != 200:
                time.sleep(0.05)

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join()
        return self.outcomes


def check_books(test, outcomes, rows, refused_kept=False, unknown=frozenset(), timing=None):
    """No completion answered 200 is missing, none answered 304 is on record (unless
    refused_kept, or its token is among `unknown`: its COMMIT may have reached the server when
    the answer could not come back), and every one on record is there once. rows: the
    history's (time, uid, pointsGained)."""
    stored = {token: (uid, points) for token, uid, points in rows}
    test.assertEqual(len(stored), len(rows), "a completion is on record twice")
    answered = {o[2] for o in outcomes if o[1] == "write" and o[3] == 200}
    refused = {o[2] for o in outcomes if o[1] == "write" and o[3] == 304} - set(unknown)
    test.assertEqual(sorted(answered - set(stored))[:10], [], "answered 200, not on record")
    if not refused_kept:
        kept = sorted(refused & set(stored))[:10]
        test.assertEqual(kept, [], "answered 304, on record: %s"
                         % [(token, (timing or {}).get(token)) for token in kept])
    test.assertTrue({o[3] for o in outcomes} <= {200, 304, 500, None},
                    {o[3] for o in outcomes})


class Hosts(unittest.TestCase):
    """The checks run in the order of their names; the failover, which ends the primary, last."""

    def report(self, text):
        print("\n  " + text, file=sys.stderr, end="")

    def test_1_the_balancer_answers_as_one_machine(self):
        for database in (hosts.DATABASE, "tally_ref"):
            reset(database)
        requests = [("GET", "/getTasks", None), ("GET", "/getUserPoints", None),
                    ("GET", "/getHistory", None),
                    ("POST", "/login", '{"name": "Ann"}'),
                    ("POST", "/login", '{"name": "Cora", "password": "cora-pass"}'),
                    ("POST", "/login", '{"name": "Cora", "password": "wrong"}'),
                    ("POST", "/login", '{"name": "nobody"}'),
                    ("POST", "/login", '{"name": '),
                    ("POST", "/addTask", '{"name": "Swim", "points": 4}'),
                    ("POST", "/addTask", '{"name": "Swim", "points": "4"}'),
                    ("POST", "/completeTask", completion(1, "2024-05-01 08:00:00", 4, tid=4)),
                    ("POST", "/completeTask", completion(2, "later", 2, tid=2)),
                    ("POST", "/completeTask", completion(9, "nobody's", 2)),
                    ("POST", "/completeTask", '{"uid": 1}'),
                    ("GET", "/getTasks", None), ("GET", "/getUserPoints", None),
                    ("GET", "/getHistory", None), ("GET", "/", None),
                    ("GET", "/nowhere", None), ("DELETE", "/getTasks", None)]
        for method, path, body in requests:
            with self.subTest(method=method, path=path, body=body):
                expected = BED.request("primary", method, path, body)
                answered = BED.request("balancer", method, path, body)
                self.assertEqual((answered.status, answered.header("Content-Type"),
                                  answered.body),
                                 (expected.status, expected.header("Content-Type"),
                                  expected.body))

    def test_2_concurrent_completions_over_three_hosts_keep_exact_books(self):
        reset(hosts.DATABASE)
        logged = {host: BED.tally_log(host).count(b'"/completeTask"') for host in TALLY_HOSTS}
        for host in TALLY_HOSTS:  # 1% of the tally hosts' packets are lost, either way
            BED.lose(host, 1)
        try:
            count = 2000
            bodies = [completion(1 + n % 2, "c%d" % n, n % 7 + 1) for n in range(count)]
            results = []
            lock = threading.Lock()

            def client(share):
                for body in share:
                    try:
                        status = BED.request("balancer", "POST", "/completeTask", body).status
                    except (OSError, AssertionError):
                        status = None
                    with lock:
                        results.append((body, status))

            threads = [threading.Thread(target=client, args=(bodies[n::100],))
                       for n in range(100)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        finally:
            for host in TALLY_HOSTS:
                BED.run(host, "nft", "delete", "table", "inet", "loss", check=False)
        self.assertEqual(len(results), count)
        self.assertEqual(sorted({status for _, status in results} - {200, 304}), [])
        ok = [json.loads(body) for body, status in results if status == 200]
        self.assertGreater(len(ok), count // 2)
        expected = {1: 10, 2: 0, 3: 0}
        for done in ok:
            expected[done["uid"]] += done["pointsGained"]
        rows = BED.primary.rows("SELECT uid, points FROM users ORDER BY uid", hosts.DATABASE)
        self.assertEqual(rows, sorted(expected.items()))
        stored = sorted(t for (t,) in BED.primary.rows(
            "SELECT time FROM history WHERE time LIKE 'c%'", hosts.DATABASE))
        self.assertEqual(stored, sorted(done["time"] for done in ok))
        # Round robin: every host answered its share.
        for host in TALLY_HOSTS:
            served = BED.tally_log(host).count(b'"/completeTask"') - logged[host]
            self.assertGreater(served, count // 4, host)

    _report = None

    @classmethod
    def history_report(cls):
        """The 20,000-row report once through a tally host and once on one machine, with the
        statements the server ran for each; shared by the two checks below."""
        if cls._report is None:
            outcome = {}
            for host, database in (("primary", "report_ref"), ("tally1", "report")):
                BED.primary.psql("SELECT pg_stat_statements_reset();")
                started = time.monotonic()
                try:
                    response = BED.request(host, "GET", "/getHistory", to="client",
                                           timeout=300, port=REPORT_PORT)
                except OSError as failure:
                    response = failure
                seconds = time.monotonic() - started
                statements = BED.primary.rows(
                    "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements s JOIN pg_database d"
                    " ON d.oid = s.dbid WHERE d.datname = '%s'" % database, "postgres")[0][0]
                outcome[host] = (response, seconds, statements)
            cls._report = outcome
        return cls._report

    def test_3_the_history_report_over_the_network_matches_one_machine(self):
        report = self.history_report()
        (expected, alone, _), (answered, networked, _) = report["primary"], report["tally1"]
        self.report("history report of %d rows: %.2f s on one machine, %.2f s at 0.5 ms"
                    % (REPORT_ROWS, alone, networked))
        self.assertEqual(expected.status, 200)
        self.assertEqual(len(json.loads(expected.body)["history"]), REPORT_ROWS)
        self.assertNotIsInstance(answered, OSError)
        self.assertEqual((answered.status, answered.body), (200, expected.body))

    def test_3_the_history_report_costs_statements_by_ids_not_by_rows(self):
        # One lookup per distinct account and activity, pipelined, and a few statements beside
        # them; a lookup per row would cost two statements, and a round trip each, per row.
        report = self.history_report()
        self.report("statements for one report of %d rows: %d on one machine, %d at 0.5 ms"
                    % (REPORT_ROWS, report["primary"][2], report["tally1"][2]))
        ids = BED.primary.rows("SELECT (SELECT count(DISTINCT uid) FROM history) +"
                               " (SELECT count(DISTINCT taskid) FROM history)", "report")[0][0]
        self.assertLessEqual(report["tally1"][2], ids + 10)

    _partition = None

    @classmethod
    def partition(cls):
        """tally1 cut off from the primary for 12 s in the middle of writes and reads to every
        host, then healed; shared by the two checks below."""
        if cls._partition is None:
            reset(hosts.DATABASE)
            targets = [(host, kind) for host in TALLY_HOSTS for kind in ("write",) * 3 + ("read",)]
            traffic = Traffic(targets, "p")
            time.sleep(1)
            cut = time.monotonic()
            BED.partition("tally1", "primary")
            in_force = time.monotonic()  # the rules hold from some moment in between
            # 12 s, not 10: one whole 5 s budget of tally1's falls between the cut and the heal,
            # where a 304 must have left nothing, away from the two edges where the outcome of a
            # write in flight is unknown by nature.
            time.sleep(12)
            healed = time.monotonic()
            BED.heal("tally1")
            heal_done = time.monotonic()
            # Back when tally1 answers a write and a read again, or not within 60 s.
            recovered = None
            deadline = healed + 60
            while recovered is None and time.monotonic() < deadline:
                try:
                    write = BED.request("tally1", "POST", "/completeTask",
                                        completion(1, "after-heal", 1), timeout=20).status
                    read = BED.request("tally1", "GET", "/getTasks", timeout=20).status
                except (OSError, AssertionError):
                    write = read = None
                if (write, read) == (200, 200):
                    recovered = time.monotonic()
                else:
                    time.sleep(0.2)
            outcomes = traffic.stop()
            rows = BED.primary.rows("SELECT time, uid, pointsGained FROM history WHERE time"
                                    " LIKE 'p-%' OR time = 'after-heal'", hosts.DATABASE)
            points = BED.primary.rows("SELECT uid, points FROM users ORDER BY uid",
                                      hosts.DATABASE)
            cls._partition = (outcomes, (cut, in_force), (healed, heal_done), recovered, rows,
                              points)
        return cls._partition

    def test_4_a_partitioned_host_recovers_and_the_others_serve_through_it(self):
        outcomes, (cut, in_force), (healed, heal_done), recovered, rows, points = self.partition()
        self.report("partition: tally1 served again %s after the heal" % (
            "%.1f s" % (recovered - healed) if recovered else "not within 60 s"))
        self.assertIsNotNone(recovered, "tally1 did not serve again after the partition")
        during = [o for o in outcomes if o[0] != "tally1" and cut + 0.5 < o[4] < healed]
        self.assertGreater(len(during), 20)
        self.assertEqual(sorted({o[3] for o in during}), [200])
        # A write to tally1 in flight while the cut came into force may have committed unseen
        # (its answer lost), and so may one whose COMMIT, held back by the cut, reached the
        # server as the network healed, just after tally1 gave up on it: any other that tally1
        # answered 304 must have left nothing.
        unknown = {o[2] for o in outcomes if o[0] == "tally1" and
                   any(o[4] <= until and o[5] >= since
                       for since, until in ((cut, in_force), (healed, heal_done)))}
        timing = {o[2]: "%s sent %+.3f s, answered %+.3f s after the cut (in force %+.3f s)"
                  % (o[3], o[4] - cut, o[5] - cut, in_force - cut) for o in outcomes}
        check_books(self, outcomes, rows, unknown=unknown, timing=timing)
        credited = {1: 10, 2: 0, 3: 0}
        for _, uid, gained in rows:
            credited[uid] += gained
        self.assertEqual(points, sorted(credited.items()))

    def test_4_a_partitioned_host_answers_within_its_budget(self):
        outcomes, (cut, _), (healed, _), _, _, _ = self.partition()
        # In flight during the partition's first 2 s: answered, as a failure, before the heal
        # 8 s later.
        cut_off = [o for o in outcomes if o[0] == "tally1" and o[4] < cut + 2 and
                   o[5] > cut + 0.5]
        late = [o for o in cut_off if o[5] >= healed]
        self.report("partition: %d of %d requests to tally1 answered only after the heal"
                    % (len(late), len(cut_off)))
        self.assertGreater(len(cut_off), 0)
        self.assertEqual(len(late), 0, "answered only after the heal")
        self.assertTrue({(o[1], o[3]) for o in cut_off} <= {("read", 500), ("write", 304)},
                        {(o[1], o[3]) for o in cut_off})

    def test_5_failover_to_the_standby_loses_no_acknowledged_completion(self):
        reset(hosts.DATABASE)
        traffic = Traffic([(host, "write") for host in TALLY_HOSTS for _ in range(3)], "f")
        time.sleep(1)
        # The primary's host stops: its server ends (its connections close), then the host
        # leaves the network, so that nothing there answers any more.
        BED.primary.stop("immediate")
        BED.unplug("primary")
        BED.standby.pg_ctl("promote")
        promoted = time.monotonic()
        served = {}
        # "Within seconds": a new connection spends connect_timeout (2 s) on the old primary's
        # silent machine; waiting out the whole budget there, as libpq's own polling does, fails.
        deadline = promoted + 15
        while len(served) < len(TALLY_HOSTS) and time.monotonic() < deadline:
            with traffic.lock:
                for o in traffic.outcomes:
                    if o[3] == 200 and o[4] > promoted:
                        served.setdefault(o[0], o[5] - promoted)
            time.sleep(0.1)
        time.sleep(1)
        outcomes = traffic.stop()
        self.report("failover: served again after the promotion in %s" % ", ".join(
            "%s %.1f s" % (host, served[host]) for host in sorted(served)))
        self.assertEqual(sorted(served), list(TALLY_HOSTS))
        rows = BED.standby.rows("SELECT time, uid, pointsGained FROM history WHERE time"
                                " LIKE 'f-%'", hosts.DATABASE)
        # A commit that reached both servers just before the primary ended may have been
        # answered 304: its answer was lost with the server (docs/scaling.md).
        check_books(self, outcomes, rows, refused_kept=True)
        credited = {1: 10, 2: 0, 3: 0}
        for _, uid, gained in rows:
            credited[uid] += gained
        self.assertEqual(BED.standby.rows("SELECT uid, points FROM users ORDER BY uid",
                                          hosts.DATABASE), sorted(credited.items()))


if __name__ == "__main__":
    unittest.main()
