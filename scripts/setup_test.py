"""scripts/setup where everything is installed already: it asks dpkg about every package in one call,
and installs nothing. Each tool it may call is a stand-in first on PATH that notes the call; dpkg-query's
hands the question on to the real one.
Run with /usr/bin/python3 once the script has set the machine up (scripts/test runs it first).
"""
import os
import subprocess
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETUP = os.path.join(TOP, "scripts", "setup")


class Setup(unittest.TestCase):
    def test_everything_installed_one_question_to_dpkg_and_nothing_installed(self):
        with tempfile.TemporaryDirectory() as shims:
            calls = os.path.join(shims, "calls")
            for tool, then in (("dpkg-query", 'exec /usr/bin/dpkg-query "$@"'), ("apt-get", "exit 1"),
                               ("sudo", "exit 1"), ("npm", "exit 1")):
                path = os.path.join(shims, tool)
                with open(path, "w") as f:
                    f.write(f"#!/bin/sh\necho {tool} >> '{calls}'\n{then}\n")
                os.chmod(path, 0o755)
            env = dict(os.environ, PATH=shims + os.pathsep + os.environ["PATH"])
            ran = subprocess.run(["bash", SETUP], env=env, capture_output=True, text=True, timeout=120)
            with open(calls) as f:
                called = f.read().split()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertEqual(called, ["dpkg-query"], ran.stdout + ran.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
