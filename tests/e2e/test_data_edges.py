"""Edges of the stored data and the JSON exchange that the endpoint suites leave out."""
import json
import unittest

from harness import ServiceTestCase, engine_text

# yescrypt hash of "ann-pass" (made with build/tally-passwd).
ANN_HASH = "$y$j9T$V3yYtOegwysiVMIFNDvgL.$niZQe4hs0c.U01beJx.lRlNB3GQgXLGROB5d/BtnhI6"


class Passwords(ServiceTestCase):
    def test_a_nul_in_the_submitted_password_counts(self):
        service = self.start_service(
            sql="INSERT INTO users VALUES (1, 'ann', '%s', 'user', 7), "
                "(2, 'ben', 'plain', 'user', 3);" % ANN_HASH)
        cases = [("ann", "ann-pass", 200), ("ann", "ann-pass\0", 404),
                 ("ann", "ann-pass\0tail", 404), ("ben", "plain\0", 404)]
        for name, password, status in cases:
            with self.subTest(name=name, password=password):
                response = service.request("POST", "/login",
                                           json.dumps({"name": name, "password": password}))
                self.assertEqual(response.status, status)


class EngineTypes(ServiceTestCase):
    """What the two engines store differently; every other answer is the same on both."""

    def test_a_nul_in_a_stored_text(self):
        # SQLite stores the NUL; PostgreSQL's text cannot hold one, so the write fails.
        service = self.start_service(sql="INSERT INTO users VALUES (1, 'ann', '', 'user', 0);")
        status = engine_text(sqlite=200, postgresql=304)
        cases = [("/addTask", '{"name": "a\\u0000b", "points": 1}'),
                 ("/completeTask", '{"uid": 1, "tid": 1, "time": "t\\u0000", "pointsGained": 1}')]
        for path, body in cases:
            with self.subTest(path=path):
                self.assertEqual(service.request("POST", path, body).status, status)
        stored = 1 if status == 200 else 0
        self.assertEqual(service.query("SELECT count(*) FROM activities"), [(stored,)])
        self.assertEqual(service.query("SELECT count(*) FROM history"), [(stored,)])
        self.assertEqual(service.query("SELECT points FROM users"), [(stored,)])


if __name__ == "__main__":
    unittest.main()
