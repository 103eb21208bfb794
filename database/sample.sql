-- The shipped sample deployment. The accounts' passwords (ann-pass, ben-pass, cora-pass) are
-- listed in the README as sample credentials; the table holds only their yescrypt hashes, made
-- with build/tally-passwd.
INSERT INTO users (uid, name, password, role, points) VALUES
  (1, 'ann', '$y$j9T$V3yYtOegwysiVMIFNDvgL.$niZQe4hs0c.U01beJx.lRlNB3GQgXLGROB5d/BtnhI6', 'user', 0),
  (2, 'ben', '$y$j9T$VKvzJ0s0xeWOT/uul1vJh1$uA4eER1T92Q4pc9h4Hu6B1KNg5MnQgS6aRnsJdP2Kq5', 'user', 0),
  (3, 'cora', '$y$j9T$NFm08kXo3qF3wNz2RiXFc0$hX0mOSi13wuaVMPUDCSNElRRkt2oEPf7/cURsdTSXM8', 'admin', 0);
INSERT INTO activities (name, points) VALUES
  ('Run 5 km', 5),
  ('Read a chapter', 2),
  ('Cook dinner', 3),
  ('Tidy the desk', 1);
