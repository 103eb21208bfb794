"""Edges of the stored data and the JSON exchange that the endpoint suites leave out."""
import json
import unittest

from harness import ServiceTestCase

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


if __name__ == "__main__":
    unittest.main()
