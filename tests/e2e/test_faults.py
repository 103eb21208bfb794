"""PostgreSQL under faults: a connection cut at its COMMIT, restarts under a storm of completions,
a stalled server, configurations that can never work, and a read replica that is down or falls
behind. The books stay exact, every wait is bounded, and a retry with an idempotency key after
each fault credits once. Skips without a cluster (tests/e2e/postgresql.py starts one)."""
import json
import os
import socket
import threading
import time
import unittest

from faults import Relay, Traffic, stalled
from harness import CLUSTER, KEYS_SCHEMA, Service, ServiceTestCase, free_port, read_text
from postgresql import SECRET_USER

USERS = ("INSERT INTO users VALUES (1, 'Ann', '', 'user', 10), (2, 'Ben', '', 'user', 0);"
         "INSERT INTO activities (name, points) VALUES ('Run', 5), ('Read', 2);")
postgresql_only = unittest.skipIf(CLUSTER is None, "needs the PostgreSQL cluster")
# Longer than the 5 s that tally gives any database call, with room for a slow build.
ANSWER_WITHIN = 6.0


def completion(uid, token, points):
    return json.dumps({"uid": uid, "tid": 1, "time": token, "pointsGained": points})


def keyed(service, uid, token, points, timeout=10.0):
    body = completion(uid, token, points).encode()
    raw = (b"POST /completeTask HTTP/1.1\r\nHost: x\r\nIdempotency-Key: %s\r\n"
           b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (token.encode(), len(body), body))
    return service.exchange(raw, timeout=timeout)


class Faults(ServiceTestCase):
    def keyed_service(self, **env):
        service = self.start_service(sql=USERS + read_text(KEYS_SCHEMA), mode="release",
                                     env=dict(env, TALLY_IDEMPOTENCY="on"))
        return service

    def points(self, service):
        return service.query("SELECT uid, points FROM users ORDER BY uid")

    def stored(self, service):
        return sorted(t for (t,) in service.query("SELECT time FROM history"))


@postgresql_only
class CutAtCommit(Faults):
    def test_the_answer_to_commit_decides_and_a_keyed_retry_credits_once(self):
        relay = Relay(CLUSTER.port)
        self.addCleanup(relay.stop)
        service = self.keyed_service()
        service.env["TALLY_DATABASE_URL"] = relay.url(service.database)
        service.stop_process()
        service.start()
        # Acknowledged, then cut: stored and answered 200. Cut before the acknowledgement: the
        # server, asked on another connection, tells that it committed: 200. The same with the
        # server out of reach until tally's budget is spent: unknown, 304; and the retry with
        # the key answers 200 and credits nothing.
        for when, token, away, first in [("after", "acknowledged", False, 200),
                                          ("before", "asked", False, 200),
                                          ("before", "unknown", True, 304)]:
            with self.subTest(cut=when, away=away):
                relay.cut(when)
                cuts = relay.cuts
                relay.refusing = away
                response = keyed(service, 1, token, 3)
                relay.refusing = False
                self.assertEqual(relay.cuts, cuts + 1)
                self.assertEqual(response.status, first)
                self.assertIn(token, self.stored(service))
                retry = keyed(service, 1, token, 3)
                self.assertEqual((retry.status, json.loads(retry.body)["time"]), (200, token))
        self.assertEqual(self.points(service), [(1, 19), (2, 0)])
        self.assertEqual(self.stored(service), ["acknowledged", "asked", "unknown"])
        # Unkeyed, acknowledged then cut: 200, and the next request is served.
        relay.cut("after")
        self.assertEqual(service.request("POST", "/completeTask", completion(2, "plain", 4))
                         .status, 200)
        self.assertEqual(service.request("GET", "/getUserPoints").status, 200)
        self.assertEqual(self.points(service), [(1, 19), (2, 4)])


@postgresql_only
class Restarts(Faults):
    def test_fast_and_immediate_restarts_keep_exact_books(self):
        service = self.keyed_service()
        with Traffic(lambda token: keyed(service, 1, token, 3), clients=6) as traffic:
            for mode in ["fast", "immediate", "fast", "immediate"]:
                time.sleep(0.5)
                CLUSTER.restart(mode)
            time.sleep(0.5)
        answers = traffic.answers  # token -> statuses, in order
        stored = self.stored(service)
        ok = traffic.answered(200)
        refused = traffic.answered(304)
        self.assertGreater(len(refused), 0)  # the restarts did hit completions
        self.assertTrue(ok <= set(stored), ok - set(stored))
        self.assertEqual(refused & set(stored), set())
        self.assertTrue(set(stored) <= set(answers))
        self.assertEqual(len(stored), len(set(stored)))
        # Each completion retried with its key until answered: every one credited once.
        for token in sorted(set(answers) - ok):
            self.assertEqual(keyed(service, 1, token, 3).status, 200)
        self.assertEqual(self.stored(service), sorted(answers))
        self.assertEqual(self.points(service), [(1, 10 + 3 * len(answers)), (2, 0)])


@postgresql_only
class Stall(Faults):
    def test_a_stalled_server_bounds_every_wait(self):
        service = self.keyed_service(TALLY_DATABASE_POOL="4")
        self.assertEqual(keyed(service, 1, "before", 1).status, 200)
        results = []
        lock = threading.Lock()

        def ask(name, send):
            try:
                status = send().status
            except OSError as failure:
                status = repr(failure)
            with lock:
                results.append((name, status))

        # The history report first, so that it holds a connection when the server stalls: it
        # reads in one snapshot, whose lookups have the same budget.
        requests = [("read", lambda: service.exchange(b"GET /getHistory HTTP/1.1\r\nHost: x\r\n"
                                                      b"Connection: close\r\n\r\n",
                                                      timeout=ANSWER_WITHIN))] * 2
        requests += [("read", lambda: service.exchange(b"GET /getTasks HTTP/1.1\r\nHost: x\r\n"
                                                      b"Connection: close\r\n\r\n",
                                                      timeout=ANSWER_WITHIN))] * 6
        requests += [("write", lambda: service.exchange(
            b"POST /addTask HTTP/1.1\r\nHost: x\r\nContent-Length: 29\r\nConnection: close"
            b"\r\n\r\n{\"name\": \"Swim\", \"points\": 4}", timeout=ANSWER_WITHIN))] * 4
        requests += [("keyed", lambda: keyed(service, 1, "during", 2, timeout=ANSWER_WITHIN))]
        with stalled(CLUSTER):
            threads = [threading.Thread(target=ask, args=r) for r in requests]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            # More requests than pooled connections, after the first ones gave up theirs.
            ask("late read", lambda: service.exchange(
                b"GET /getUserPoints HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                timeout=ANSWER_WITHIN))
            time.sleep(1)
        expected = {"read": 500, "late read": 500, "write": 304, "keyed": 304}
        self.assertEqual(sorted(results), sorted((name, expected[name]) for name, _ in results))
        # Serving again at once: the first requests after the server resumed succeed.
        self.assertEqual(service.exchange(b"GET /getTasks HTTP/1.1\r\nHost: x\r\n"
                                          b"Connection: close\r\n\r\n", timeout=1.0).status, 200)
        self.assertEqual(keyed(service, 2, "after", 4, timeout=1.0).status, 200)
        # Whether the server went on with the keyed completion after tally gave up is the
        # server's to say; the retry with its key credits it once either way.
        self.assertEqual(keyed(service, 1, "during", 2).status, 200)
        self.assertEqual(keyed(service, 1, "during", 2).status, 200)
        self.assertEqual(self.stored(service).count("during"), 1)
        self.assertEqual(self.points(service), [(1, 13), (2, 4)])


@postgresql_only
class StartUp(unittest.TestCase):
    def run_with(self, url):
        service = Service(sql=USERS, env={"TALLY_DATABASE_URL": url})
        self.addCleanup(service.stop)
        return service

    def test_a_configuration_that_can_never_work_ends_start_up(self):
        probe = self.run_with("")
        cases = [("wrong password", CLUSTER.url(probe.database, SECRET_USER, "horse%20battery"),
                  b'password authentication failed for user "vault"'),
                 ("a one-letter password", CLUSTER.url(probe.database, SECRET_USER, "a"),
                  b'password authentication failed for user "vault"'),
                 ("no such database", CLUSTER.url("nowhere_%d" % os.getpid()),
                  b'database "nowhere_%d" does not exist' % os.getpid()),
                 ("no such role", CLUSTER.url(probe.database, "nobody_here"),
                  b'role "nobody_here" does not exist'),
                 ("a bad port", "postgresql://tally@127.0.0.1:99999/x",
                  b'invalid port number: "99999"'),
                 ("ports that do not pair with the hosts",
                  "host=127.0.0.1,127.0.0.2 port=1,2,3 dbname=x user=tally connect_timeout=1",
                  b"could not match 3 port numbers to 2 hosts")]
        for name, url, reason in cases:
            with self.subTest(case=name):
                status, out, err = self.run_with(url).run_to_exit()
                self.assertEqual((status, out), (1, b""))
                self.assertTrue(err.startswith(b"tally: TALLY_DATABASE_URL: "), err)
                self.assertTrue(err.endswith(reason + b"\n"), err)
                self.assertEqual(err.count(b"\n"), 1, err)
                self.assertNotIn(b"horse", err)
                self.assertNotIn(b"*", err)

    def test_an_unreachable_server_is_a_warning_and_the_service_starts(self):
        port = free_port()
        service = self.run_with("postgresql://tally@127.0.0.1:%d/x" % port).start()
        err = service.stderr()
        self.assertTrue(err.startswith(b"tally: warning: TALLY_DATABASE_URL: connection to server"
                                       b' at "127.0.0.1", port %d failed: Connection refused' % port),
                        err)
        self.assertEqual(err.count(b"\n"), 1, err)
        self.assertEqual(service.request("GET", "/getTasks").status, 500)


@postgresql_only
class MultiHost(Faults):
    """A multi-host URL whose first host answers nothing, as a primary whose machine is gone."""

    def silent_port(self):
        # Connections complete in the kernel's backlog, and nothing ever answers them.
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        return silent.getsockname()[1]

    def start_with_first_host(self, port, second=None):
        service = self.start_service(sql=USERS, mode="release")
        user, rest = CLUSTER.url(service.database).split("@", 1)
        if second is not None:
            rest = "127.0.0.1:%d/%s" % (second, service.database)
        service.env["TALLY_DATABASE_URL"] = "%s@127.0.0.1:%d,%s?connect_timeout=1" % (
            user, port, rest)
        service.stop_process()
        return service.start()

    def test_the_next_host_is_tried_after_connect_timeout(self):
        service = self.start_with_first_host(self.silent_port())
        self.assertEqual(service.stderr(), b"", "start-up reached the second host")
        self.assertEqual([service.request("GET", "/getTasks").status,
                          service.request("POST", "/completeTask",
                                          completion(2, "m-1", 5)).status], [200, 200])
        self.assertEqual(self.points(service), [(1, 10), (2, 5)])

    def test_hosts_that_all_answer_nothing_fail_within_the_budget(self):
        first, second = self.silent_port(), self.silent_port()
        service = self.start_with_first_host(first, second)
        self.assertEqual(service.stderr(), b'tally: warning: TALLY_DATABASE_URL: connection to'
                         b' server at "127.0.0.1", port %d failed: timeout expired\n' % first)
        self.assertEqual(service.request("GET", "/getTasks").status, 500)


@postgresql_only
class Replica(Faults):
    def start_on_standby(self, standby, lag=None):
        service = self.start_service(sql=USERS, mode="release")
        service.env["TALLY_DATABASE_READ_URL"] = standby.url(service.database)
        if lag is not None:
            service.env["TALLY_DATABASE_READ_MAX_LAG"] = lag
        service.stop_process()
        standby.await_database(service.database)  # start-up connects to it
        service.start()
        return service

    def leaderboard(self, service):
        response = service.request("GET", "/getUserPoints")
        self.assertEqual(response.status, 200)
        return {p["name"]: p["points"] for p in json.loads(response.body)["userPoints"]}

    def test_a_replica_that_falls_behind_or_goes_down_is_passed_over(self):
        standby = CLUSTER.standby()
        self.addCleanup(standby.remove)
        service = self.start_on_standby(standby)
        self.assertEqual(self.leaderboard(service), {"Ann": 10, "Ben": 0})
        # Replay paused: the standby falls behind, and once that shows, reads are fresh.
        standby.psql("SELECT pg_wal_replay_pause();")
        self.addCleanup(standby.psql, "SELECT pg_wal_replay_resume();", check=False)
        total = 10
        deadline = time.time() + 10
        fresh = 0
        while fresh < 20 and time.time() < deadline:
            self.assertEqual(service.request("POST", "/completeTask",
                                             completion(1, "t%d" % total, 1)).status, 200)
            total += 1
            fresh = fresh + 1 if self.leaderboard(service)["Ann"] == total else 0
        self.assertEqual(fresh, 20)
        login = service.request("POST", "/login", '{"name": "Ann"}')
        self.assertEqual(json.loads(login.body)["points"], total)
        # Down: every read and sign-in is answered from the primary.
        standby.stop("immediate")
        for _ in range(3):
            self.assertEqual(self.leaderboard(service)["Ann"], total)
            self.assertEqual(service.request("GET", "/getTasks").status, 200)
            self.assertEqual(service.request("GET", "/getHistory").status, 200)
            login = service.request("POST", "/login", '{"name": "Ann"}')
            self.assertEqual((login.status, json.loads(login.body)["points"]), (200, total))


if __name__ == "__main__":
    unittest.main()
