"""cmake --install into a temporary prefix, and a deployment made from what it installed."""
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "e2e"))
import harness  # noqa: E402

ROOT = harness.ROOT
BUILD = os.path.abspath(os.environ.get("TALLY_BUILD_DIR", os.path.join(ROOT, "build")))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(tally VERSION (\S+)", f.read()).group(1)


class InstalledService(harness.Service):
    """A service in a fresh working directory, run from the installed program."""

    def __init__(self, binary, **kwargs):
        super().__init__(**kwargs)
        self.binary = binary

    def start(self):
        self.out = open(self.stdout_path, "wb")
        self.err = open(self.stderr_path, "wb")
        self.process = subprocess.Popen([self.binary] + self.args, cwd=self.dir, env=self.env,
                                        stdout=self.out, stderr=self.err,
                                        stdin=subprocess.DEVNULL)
        self.wait_listening()
        return self


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="tally-install-")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True,
                       capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def installed(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_every_file_the_readme_lists_is_installed(self):
        with open(os.path.join(ROOT, "README.md")) as f:
            listed = re.findall(r"^ *\| `((?:bin|share)/[^`]*)` \| (?:`([^`]+)`|the build) \|$",
                                f.read(), re.M)
        self.assertGreaterEqual(len(listed), 13)
        for target, source in listed:
            with self.subTest(file=target):
                if not source:
                    self.assertTrue(os.access(self.installed(target), os.X_OK))
                elif target.endswith("/"):
                    names = sorted(os.listdir(os.path.join(ROOT, source)))
                    self.assertEqual(sorted(os.listdir(self.installed(target))), names)
                    for name in names:
                        self.assertTrue(filecmp.cmp(os.path.join(ROOT, source, name),
                                                    self.installed(target, name), shallow=False))
                else:
                    self.assertTrue(filecmp.cmp(os.path.join(ROOT, source), self.installed(target),
                                                shallow=False))
        self.assertTrue(os.access(self.installed("share/tally/sqlite-to-postgresql"), os.X_OK))
        # The installed README's links to other documents resolve in the installed tree.
        with open(self.installed("share/doc/tally/README.md")) as f:
            for link in re.findall(r"\]\(([^)#:]+\.md)\)", f.read()):
                with self.subTest(link=link):
                    self.assertTrue(os.path.exists(self.installed("share/doc/tally", link)))

    def test_the_version_is_the_projects_and_opens_the_changelog(self):
        version = project_version()
        result = subprocess.run([self.installed("bin", "tally-passwd"), "--version"],
                                capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "tally-passwd %s\n" % version, ""))
        with open(os.path.join(ROOT, "CHANGELOG.md")) as f:
            releases = re.findall(r"^## (\S+)", f.read(), re.M)
        self.assertEqual(releases[0], version)

    def test_a_working_directory_from_the_installed_files_serves(self):
        # As the README's production steps do: database/ made from the schema and the sample,
        # frontend/ a link to the installed front end.
        service = InstalledService(self.installed("bin", "tally"), sql=False, frontend=False,
                                   mode="release")
        self.addCleanup(service.stop)
        data = self.installed("share", "tally")
        with open(os.path.join(data, "schema.sql")) as schema, \
                open(os.path.join(data, "sample.sql")) as sample:
            service.run_sql(schema.read() + sample.read(), wal=True)
        os.symlink(os.path.join(data, "frontend"), os.path.join(service.dir, "frontend"))
        service.start()
        self.assertEqual(service.request("GET", "/").status, 200)
        self.assertEqual(service.request("GET", "/frontend/app.js").status, 200)
        login = service.request("POST", "/login", '{"name": "cora", "password": "cora-pass"}')
        self.assertEqual(login.status, 200)


if __name__ == "__main__":
    unittest.main()
