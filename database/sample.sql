-- The shipped sample deployment. Passwords are listed in the README as sample credentials.
INSERT INTO users (uid, name, password, role, points) VALUES
  (1, 'ann', 'ann-pass', 'user', 0),
  (2, 'ben', 'ben-pass', 'user', 0),
  (3, 'cora', 'cora-pass', 'admin', 0);
INSERT INTO activities (name, points) VALUES
  ('Run 5 km', 5),
  ('Read a chapter', 2),
  ('Cook dinner', 3),
  ('Tidy the desk', 1);
