"""`scripts/run --demo` on a virtual display: the program's window shows its first screen, reaches the
simulated phone on a socket in a private temporary folder, and when the window closes the phone is
stopped and the folder removed.

  TARNIK_RUN         scripts/run
  TARNIK_BUILD_DIR   the build folder the demo runs from (built already: the script builds nothing)
  TARNIK_SHOTS       when set, a folder for screenshots of the first screen and Connect

Run with /usr/bin/python3. Exits 77 (skipped) when the desktop cannot start here.
"""

import os
import re
import shutil
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "window-driver"))
import window_driver  # noqa: E402

RUN = os.environ.get("TARNIK_RUN", "")
# The script sets up and builds before the window opens: on a loaded machine that takes a while.
FIRST_SCREEN_SECONDS = 240


def children(pid):
    """The ids and names of the processes whose parent is `pid`."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read()
        except OSError:
            continue
        name = fields[fields.index("(") + 1:fields.rindex(")")]
        parent = int(fields[fields.rindex(")") + 2:].split()[1])
        if parent == pid:
            found[int(entry)] = name
    return found


class Demo(window_driver.Program):
    """The demo script, whose child is the program with the window."""

    def child(self, name):
        return next((pid for pid, n in children(self.process.pid).items() if n == name), None)

    def window_pid(self):
        return self.child("tarnik-import")


class DemoCommand(unittest.TestCase):
    def test_the_demo_shows_the_program_with_its_phone_and_stops_the_phone_when_the_window_closes(self):
        desktop = window_driver.Desktop()
        self.addCleanup(desktop.close)
        home = tempfile.mkdtemp(prefix="tarnik-home-")
        self.addCleanup(shutil.rmtree, home, True)
        demo = Demo(desktop, [RUN, "--demo"], home)
        self.addCleanup(demo.stop)

        demo.wait_for("push button", "Start", timeout=FIRST_SCREEN_SECONDS)
        self.assertIn("LINUX V1.0.7", demo.text().upper())
        with open(demo.errors, errors="replace") as f:
            said = re.search(r"listens on unix:(\S+)$", f.read(), re.M)
        self.assertIsNotNone(said, demo.error_text())
        socket = said.group(1)
        folder = os.path.dirname(socket)
        self.assertNotEqual(socket, "/var/run/usbmuxd")
        self.assertTrue(stat.S_ISSOCK(os.stat(socket).st_mode))
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, "the phone's folder is private")
        phone = demo.child("phone-sim")
        self.assertIsNotNone(phone, "the phone runs beside the program")
        desktop.shot("demo-welcome")

        # Through Staying safe to Connect, where the program finds the simulated phone.
        demo.press("push button", "Start")
        demo.wait_for("push button", "Carry on")
        demo.press_first_answers()
        demo.press("push button", "Carry on")
        demo.wait_text("Your iPhone now trusts this computer.")
        demo.wait_text("41 GB in use")
        desktop.shot("demo-connect")

        demo.press("push button", "Exit & Wipe")
        self.assertEqual(demo.wait_exit(), 0, demo.error_text())
        self.assertFalse(os.path.exists(f"/proc/{phone}"), "the phone is stopped")
        self.assertFalse(os.path.exists(folder), "the phone's folder is removed")


if __name__ == "__main__":
    why = None
    if not RUN or not os.access(RUN, os.X_OK) or not os.environ.get("TARNIK_BUILD_DIR"):
        why = "TARNIK_RUN and TARNIK_BUILD_DIR are not set to the script and a build"
    why = why or window_driver.missing_tools()
    if why:
        print("skipped:", why)
        sys.exit(77)
    unittest.main(verbosity=2)
