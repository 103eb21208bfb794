"""The activity catalogue and the JSON exchange every endpoint shares."""
import json
import unittest

from harness import MISSING_ACTIVITIES, ServiceTestCase, engine_text

JSON_TYPE = "application/json; charset=utf-8"
TWO_TASKS = "INSERT INTO activities (name, points) VALUES ('Run', 5), ('Read <&>', 2);"


class Listing(ServiceTestCase):
    def test_rows_in_database_order_with_exact_layout(self):
        service = self.start_service(sql=TWO_TASKS)
        response = service.request("GET", "/getTasks")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.header("Content-Type"), JSON_TYPE)
        self.assertEqual(response.body,
                         b'{\n    "tasks": [\n        {\n            "tid": 1,\n'
                         b'            "name": "Run",\n            "points": 5\n        },\n'
                         b'        {\n            "tid": 2,\n            "name": '
                         b'"Read \\u003c\\u0026\\u003e",\n            "points": 2\n        }\n'
                         b'    ]\n}')

    def test_empty_table_lists_null(self):
        service = self.start_service()
        response = service.request("GET", "/getTasks")
        self.assertEqual((response.status, response.body), (200, b'{\n    "tasks": null\n}'))

    def test_unreadable_rows_answer_404_with_the_rows_before(self):
        # A bigint column cannot hold the text 'x' on PostgreSQL; NULL fails the read as well.
        unreadable = engine_text(sqlite="'x'", postgresql="NULL")
        cases = [("first row", "INSERT INTO activities VALUES (1, 'Run', NULL);", b"null"),
                 ("second row",
                  "INSERT INTO activities VALUES (1, 'Run', 5), (2, 'Bad', %s);" % unreadable,
                  b'[\n    {\n        "tid": 1,\n        "name": "Run",\n        "points": 5\n'
                  b'    }\n]')]
        for name, sql, body in cases:
            with self.subTest(case=name):
                service = self.start_service(sql=sql)
                response = service.request("GET", "/getTasks")
                self.assertEqual((response.status, response.body), (404, body))

    def test_table_with_four_columns(self):
        service = self.start_service(sql="DROP TABLE activities; CREATE TABLE activities "
                                         "(taskId INTEGER PRIMARY KEY, name TEXT, points "
                                         "INTEGER, extra TEXT);")
        self.assertEqual(service.request("GET", "/getTasks").body, b'{\n    "tasks": null\n}')
        service.run_sql("INSERT INTO activities VALUES (1, 'Run', 5, 'x');")
        response = service.request("GET", "/getTasks")
        self.assertEqual((response.status, response.body), (404, b"null"))

    def test_no_table_answers_500_and_304(self):
        service = self.start_service(sql="DROP TABLE activities;")
        response = service.request("GET", "/getTasks")
        self.assertEqual(response.status, 500)
        self.assertEqual(response.body, b"")
        self.assertEqual(response.header("Content-Length"), "0")
        self.assertIsNone(response.header("Content-Type"))
        report = service.wait_output(lambda d: MISSING_ACTIVITIES in d, stream="stderr")
        self.assertIn(MISSING_ACTIVITIES, report)
        response = service.request("POST", "/addTask", '{"name": "Run", "points": 5}')
        self.assertEqual(response.status, 304)
        self.assertEqual(response.body, b"")
        for name in ["Content-Type", "Content-Length", "Transfer-Encoding"]:
            self.assertIsNone(response.header(name), name)


class Adding(ServiceTestCase):
    def test_added_rows_get_database_ids_and_the_answer_echoes_the_body(self):
        service = self.start_service()
        response = service.request("POST", "/addTask", '{"tid": 99, "name": "Run", "points": 5}')
        self.assertEqual(response.status, 200)
        self.assertEqual(response.body, b'{\n    "tid": 99,\n    "name": "Run",\n    "points": 5\n}')
        response = service.request("POST", "/addTask", '{"tid": 99, "name": "Run", "points": 5}')
        self.assertEqual(response.status, 200)
        self.assertEqual(service.query("SELECT * FROM activities"), [(1, "Run", 5), (2, "Run", 5)])

    def test_bodies_that_decode(self):
        cases = [("{}", {"tid": 0, "name": "", "points": 0}, ("", 0)),
                 ("null", {"tid": 0, "name": "", "points": 0}, ("", 0)),
                 ('{"NAME": "Swim", "Points": 3, "other": [1, {"x": 2}]}',
                  {"tid": 0, "name": "Swim", "points": 3}, ("Swim", 3)),
                 ('{"points": -0, "name": "a"} trailing garbage {',
                  {"tid": 0, "name": "a", "points": 0}, ("a", 0)),
                 ('{"name": "caf\\u00e9 \\ud800 x", "points": 1}',
                  {"tid": 0, "name": "caf\u00e9 \ufffd x", "points": 1}, ("caf\u00e9 \ufffd x", 1))]
        for body, answer, stored in cases:
            with self.subTest(body=body):
                service = self.start_service()
                response = service.request("POST", "/addTask", body)
                self.assertEqual(response.status, 200)
                self.assertEqual(json.loads(response.body), answer)
                self.assertEqual(service.query("SELECT name, points FROM activities"), [stored])

    def test_bodies_that_do_not_decode_answer_400_and_store_nothing(self):
        fresh = b'{\n    "tid": 0,\n    "name": "",\n    "points": 0\n}'
        cases = [("", fresh), ("   \n", fresh), ("[]", fresh), ('{"points": 5.0}', fresh),
                 ('{"points": 5e0}', fresh), ("{\"name\": 'x'}", fresh), ('{"name": "x",}', fresh),
                 ('\ufeff{}', fresh), ('{"points": 01}', fresh), ('{"points": +1}', fresh),
                 ('{"points": 9223372036854775808}', fresh), ('{"name": "x"', fresh),
                 ('{"points": "5", "name": "Run"}',
                  b'{\n    "tid": 0,\n    "name": "Run",\n    "points": 0\n}'),
                 ('{"tid": "1", "name": "Run", "points": 2}',
                  b'{\n    "tid": 0,\n    "name": "Run",\n    "points": 2\n}'),
                 ("[" * 20000 + "]" * 20000, fresh)]
        service = self.start_service()
        for body, answer in cases:
            with self.subTest(body=body[:40]):
                response = service.request("POST", "/addTask", body)
                self.assertEqual(response.status, 400)
                self.assertEqual(response.header("Content-Type"), JSON_TYPE)
                self.assertEqual(response.body, answer)
        self.assertEqual(service.query("SELECT count(*) FROM activities"), [(0,)])

    def test_large_white_space_body_is_read_without_holding_it(self):
        service = self.start_service()
        with service.connect() as s:
            size = 50 * 1024 * 1024
            s.sendall(b"POST /addTask HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n"
                      b"Connection: close\r\n\r\n" % size)
            block = b" " * (1024 * 1024)
            for _ in range(50):
                s.sendall(block)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 400 Bad Request\r\n"), data[:100])
        self.assertEqual(service.request("GET", "/getTasks").status, 200)


if __name__ == "__main__":
    unittest.main()
