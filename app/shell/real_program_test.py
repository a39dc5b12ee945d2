"""The program itself on a virtual display, with a simulated phone on the system's usbmuxd socket
path, driven as a user would: buttons pressed through the accessibility tree, keys and the close
button through the X server. The socket path is the test's own: it runs through
tests/support/private-run, in namespaces where /run is private.

  TARNIK_IMPORT_PROGRAM  the program
  TARNIK_PHONE_SIM       phone-sim (a phone whose backups finish)
  TARNIK_PAGE_PHONE      page-phone (a phone whose first reading runs until it is stopped)
  TARNIK_DEMO_SQL        the messages the phone-sim phone holds
  TARNIK_SHOTS           when set, a folder for screenshots of the close question, the keep sheet
                         and Clean up

Run with /usr/bin/python3 through tests/support/private-run. Exits 77 (skipped) when the desktop
cannot start here or the socket path is not private.
"""

import glob
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "window-driver"))
import window_driver  # noqa: E402

SOCKET = "/var/run/usbmuxd"
PROGRAM = os.environ.get("TARNIK_IMPORT_PROGRAM", "")
DATA = "com.tarnik.import"
DESKTOP = None


def setUpModule():
    global DESKTOP
    DESKTOP = window_driver.Desktop()


def tearDownModule():
    if DESKTOP:
        DESKTOP.close()


class RealProgram(unittest.TestCase):
    def start(self, phone_argv=None, again=False):
        """A fresh home folder (with `again`, the one of the run before), the phone (when given) and
        the program, up to Welcome."""
        if not again:
            self.home = tempfile.mkdtemp(prefix="tarnik-home-")
            self.addCleanup(shutil.rmtree, self.home, True)
        if phone_argv:
            phone = window_driver.Phone(phone_argv)
            self.addCleanup(phone.stop)
            self.assertEqual(phone.address, "unix:" + SOCKET)
            self.phone = phone
        program = window_driver.Program(DESKTOP, [PROGRAM], self.home)
        self.addCleanup(program.stop)
        program.wait_for("push button", "Start")
        return program

    def data(self, *parts):
        return os.path.join(self.home, "data", DATA, *parts)

    def to_reading(self, program):
        """From Welcome to a reading under way, choosing the safe answer of each question."""
        program.press("push button", "Start")
        program.wait_for("push button", "Carry on")
        program.press_first_answers()
        program.press("push button", "Carry on")
        program.press("push button", "Next")
        program.press("push button", "Start reading")
        program.wait_text("Reading your iPhone")

    def assert_ended_clean(self, program):
        self.assertEqual(program.wait_exit(), 0, program.error_text())
        self.assertFalse(os.path.exists(self.data("instance")), "the lock file is removed")
        left = glob.glob(self.data("work", "run-*"))
        self.assertEqual(left, [], "nothing unkept is left in the work folder")

    def test_a_close_during_a_reading_asks_and_stop_and_close_quits(self):
        # The window's close button (openbox's Alt+F4 closes the focused window) and a stop signal
        # are the two ordinary closes.
        for how in ("the close button", "a stop signal"):
            with self.subTest(how):
                program = self.start([os.environ["TARNIK_PAGE_PHONE"], "--unix", SOCKET])
                self.to_reading(program)
                program.wait_for("push button", "Stop")
                if how == "the close button":
                    program.keys("alt+F4")
                else:
                    os.kill(program.process.pid, signal.SIGTERM)
                stop = program.wait_for("push button", "Stop and close")
                stay = program.wait_for("push button", "Keep reading")
                window_driver.wait_until(lambda: program.focused(stay), window_driver.PATIENCE,
                                         "the safe answer to have the focus")
                self.assertIsNone(program.process.poll(), "the program still runs while it asks")
                if how == "the close button":
                    DESKTOP.shot("close-question")
                    program.keys("Tab", "Return")
                else:
                    stop.do_action(0)
                self.assert_ended_clean(program)
                self.doCleanups()

    def test_esc_twice_quits_and_esc_presses_apart_do_not(self):
        program = self.start()
        program.keys("Escape", "Escape", delay_ms=2000)
        time.sleep(1.0)
        self.assertIsNone(program.process.poll(), "two presses 2 s apart do not close")
        # On a loaded machine the two presses may reach the page further apart than the pair allows,
        # so the pair is pressed again while the program still runs.
        for _ in range(6):
            program.keys("Escape", "Escape", delay_ms=150)
            if program.wait_exit(10) is not None:
                break
        self.assert_ended_clean(program)
        self.assertFalse(os.path.exists(self.data()), "an empty data folder is removed")

    @staticmethod
    def by_keys(program, *steps):
        """Each (key, role, name) in turn: the key pressed, then the focus waited for on that node."""
        for key, role, name in steps:
            program.keys(key)
            program.wait_focus(role, name)

    def assert_focus_goes_round(self, program, key, steps):
        """`steps` presses of `key` from the focus now: each lands in the dialog or on Exit & Wipe (so
        never on Start behind it), and the last comes back to where they began."""
        start = program.focus()
        seen = []
        for _ in range(steps):
            program.keys(key)
            window_driver.wait_until(lambda: program.focus() not in (None, seen[-1] if seen else start),
                                     window_driver.PATIENCE, f"{key} to move the focus to what the tree shows")
            seen.append(program.focus())
        self.assertIn(("push button", "Exit & Wipe"), seen, key)
        self.assertNotIn(("push button", "Start"), seen, key)
        self.assertEqual(seen[-1], start, f"{key} comes round again: {seen}")

    def test_by_keys_dialogs_hold_the_focus_and_give_it_back_and_the_password_field_takes_it(self):
        # The phone's first reading runs until it is stopped; its second is a whole backup with a
        # password it did not announce, so the password is asked for once the reading is done.
        program = self.start([os.environ["TARNIK_PAGE_PHONE"], "--unix", SOCKET])
        # About, over Welcome: its two links, Close and Exit & Wipe go round; nothing behind it is in
        # the tree; one Esc closes it and gives the focus back to its tile.
        program.focus_on("push button", "About Tarnik")
        self.by_keys(program, ("Return", "push button", "Close"))
        self.assertEqual(program.find_all("push button", "Start"), [], "the page behind the panel is out of reach")
        self.assert_focus_goes_round(program, "Tab", 4)
        self.assert_focus_goes_round(program, "shift+Tab", 4)
        self.by_keys(program, ("Escape", "push button", "About Tarnik"))

        self.to_reading(program)
        # Stop asks with the focus on Keep reading, which gives it back to Stop.
        program.focus_on("push button", "Stop")
        self.by_keys(program, ("Return", "push button", "Keep reading"), ("Return", "push button", "Stop"),
                     ("Return", "push button", "Keep reading"), ("Tab", "push button", "Stop and delete"))
        program.keys("Return")

        program.press("push button", "Start reading")
        program.wait_focus("password text", "Backup password")
        # A wrong password: its sentence describes the field, marked refused, until something is typed;
        # the field's hint describes it throughout.
        hint = "Used only on this computer to open the copy of your messages. Never saved, never sent anywhere."
        self.wrong_password(program, "Backup password", "That password didn't open the backup.",
                            " Try again; the iPhone won't be read again.", hint)
        program.type("swordfish")
        self.assert_refused(program, "Backup password", None, hint)
        program.keys("Return")
        program.wait_text("Your messages are ready to choose from.")
        # The keep sheet: its rule line describes both fields, and the sentence under them the field it
        # is about, marked refused, each time the sentence changes.
        program.focus_on("push button", "Keep it…")
        self.by_keys(program, ("Return", "password text", "Password"))
        rule = ("At least 8 characters. It isn't saved anywhere and can't be recovered: if it's forgotten, "
                "nobody can open the copy, and the iPhone would need reading again.")

        def described(first, second):
            self.assert_refused(program, "Password", first, rule)
            self.assert_refused(program, "The same again", second, rule)

        described(None, None)
        program.type("abc")
        described("Use at least 8 characters.", None)
        program.type("defgh")
        self.by_keys(program, ("Tab", "push button", "Show"), ("Tab", "password text", "The same again"))
        program.type("abcdefgx")
        described(None, "The two passwords aren't the same.")
        # Closed by Esc, it gives the focus back to the button it was opened from.
        self.by_keys(program, ("Escape", "push button", "Keep it…"))

    def wrong_password(self, program, name, shown, rest, hint=""):
        """A wrong password typed into the focused field `name`: the sentence `shown` + `rest` is said,
        the focus comes back to the field, and the sentence describes it, marked refused."""
        program.type("not it")
        program.keys("Return")
        program.wait_text(shown)
        program.wait_focus("password text", name)
        self.assert_refused(program, name, shown + rest, hint)

    def assert_refused(self, program, name, sentence, hint=""):
        """The password field `name` is described by `sentence`, then its `hint` (a line that always
        describes it), and marked refused; with None, by its hint alone and not refused."""
        def state():
            node = program.wait_for("password text", name)
            try:
                return node.get_description(), program.invalid(node)
            except Exception:  # the field drawn anew while it was read
                return None

        want = (" ".join(filter(None, (sentence, hint))), True) if sentence else (hint, False)
        try:
            window_driver.wait_until(lambda: state() == want, window_driver.PATIENCE, f"the field {name!r} to be {want}")
        except TimeoutError as error:
            raise AssertionError(f"{error}; it is {state()}") from None

    def test_a_copy_kept_in_one_run_is_opened_in_the_next_with_no_iphone_and_clean_up_says_nothing_of_a_trust(self):
        program = self.start([os.environ["TARNIK_PHONE_SIM"], "--unix", SOCKET, "--messages-sql",
                              os.environ["TARNIK_DEMO_SQL"]])
        self.to_reading(program)
        # Kept by keys from the Reading screen: the focus goes to the sentence that says so, in view.
        program.focus_on("push button", "Keep it…")
        self.by_keys(program, ("Return", "password text", "Password"))
        program.type("a long enough one")
        program.keys("Tab", "Tab")
        program.type("a long enough one")
        program.keys("Return")
        note = program.wait_focus_holding("The copy stays on this computer after Tarnik Import closes")
        self.assertTrue(program.within_window(note), "the focused sentence is in view")
        program.press("push button", "Exit & Wipe")
        self.assertEqual(program.wait_exit(), 0, program.error_text())
        self.phone.stop()

        # The next run, with no iPhone plugged in: a wrong password first.
        program = self.start(again=True)
        program.press("push button", "Open it")
        program.wait_focus("password text", "Password for the kept copy")
        self.wrong_password(program, "Password for the kept copy", "That password didn't open the kept copy.",
                            " Try again. There's no limit, and trying doesn't change anything.")
        program.type("a long enough one")
        self.assert_refused(program, "Password for the kept copy", None)
        program.keys("Return")
        program.press("push button", "Clean up and close")
        window_driver.wait_until(lambda: program.find_all("radio button", starting="Remove it"), window_driver.PATIENCE,
                                 "Clean up's choices")
        self.assertNotIn("already trusted", program.text(), "nothing is said of a trust no iPhone showed in this run")
        self.assertEqual(program.find_all("check box", starting="Stop your iPhone trusting"), [])
        program.press("push button", "Exit & Wipe")
        self.assertEqual(program.wait_exit(), 0, program.error_text())

    def test_by_keys_the_kept_copy_s_questions_give_the_focus_back_and_tab_goes_round_the_window(self):
        program = self.start([os.environ["TARNIK_PHONE_SIM"], "--unix", SOCKET, "--messages-sql",
                              os.environ["TARNIK_DEMO_SQL"]])
        self.to_reading(program)
        program.wait_text("Your messages are ready to choose from.")
        # The close question's keep sheet, gone back by Esc and then by Back, brings the question back
        # with the focus on the answer that opened it; then the copy is kept and the window closes.
        program.keys("alt+F4")
        program.wait_focus("push button", "Stay")
        self.by_keys(program, ("Tab", "push button", "Keep it for next time…"), ("Return", "password text", "Password"),
                     ("Escape", "push button", "Keep it for next time…"), ("Return", "password text", "Password"),
                     ("Tab", "push button", "Show"), ("Tab", "password text", "The same again"), ("Tab", "push button", "Back"),
                     ("Return", "push button", "Keep it for next time…"), ("Return", "password text", "Password"))
        program.type("a long enough one")
        program.keys("Tab", "Tab")
        program.type("a long enough one")
        program.keys("Return")
        self.assertEqual(program.wait_exit(), 0, program.error_text())

        # Welcome again, with the kept copy's card.
        program = self.start(again=True)
        program.wait_for("push button", "Remove it…")
        # Tab from the last control goes round to Exit & Wipe, and Shift+Tab back.
        program.focus_on("push button", "Start")
        self.by_keys(program, ("Tab", "push button", "Exit & Wipe"), ("shift+Tab", "push button", "Start"))
        # The removal question answered Keep it gives the focus back to the Remove it… it was asked
        # from: the card's, then the one under "Forgotten it?".
        program.focus_on("push button", "Remove it…")
        self.by_keys(program, ("Return", "push button", "Keep it"), ("Return", "push button", "Remove it…"))
        program.press("push button", "Open it")
        program.wait_focus("password text", "Password for the kept copy")
        program.press("push button", "Forgotten it?")
        program.focus_on("push button", "Remove it…")
        self.by_keys(program, ("Return", "push button", "Keep it"), ("Return", "push button", "Remove it…"))
        program.press("push button", "Exit & Wipe")
        self.assertEqual(program.wait_exit(), 0, program.error_text())
        self.assertTrue(glob.glob(self.data("work", "*")), "the kept copy stays")

    def test_a_whole_road_keeping_the_copy_then_remove_and_close(self):
        program = self.start([os.environ["TARNIK_PHONE_SIM"], "--unix", SOCKET, "--messages-sql",
                              os.environ["TARNIK_DEMO_SQL"]])
        self.to_reading(program)
        program.press("push button", "Keep it…")
        # Words shown in capitals by their style reach the accessibility tree as written.
        field = program.wait_for("password text", "Password")
        DESKTOP.shot("keep-sheet")
        window_driver.wait_until(lambda: program.focused(field), window_driver.PATIENCE,
                                 "the password field to have the focus")
        program.type("a long enough one")
        program.keys("Tab", "Tab")
        program.type("a long enough one")
        program.keys("Return")
        program.wait_text("The copy stays on this computer after Tarnik Import closes")
        kept = glob.glob(self.data("work", "*"))
        self.assertTrue(kept, "the kept copy is in the work folder")
        self.assertEqual(len(program.find_all("push button", "Choose a conversation")), 2,
                         "the rail's tile and the main button are named as written")

        program.press("push button", "Choose a conversation")
        def conversations():
            # The rows' names below the header, read whole: the page may draw the list anew while
            # they are read.
            names = program.names("table row")
            return names[1:] if len(names) > 2 else None

        names = window_driver.wait_until(conversations, window_driver.PATIENCE, "the conversations")
        self.assertEqual([n.rsplit(", ", 1)[1] for n in names], ["30 messages", "10 messages"], names)
        self.assertTrue(all(n.startswith("+44") for n in names), names)
        self.assertEqual([program.node_text(h) for h in program.find_all("column header")],
                         ["Conversation", "Messages", "First and last message"])
        program.press("table row", names[0])
        program.press("push button", "Next")
        dates = window_driver.wait_until(
            lambda: [n for n in program.names("push button") if n.startswith(("From ", "To "))],
            window_driver.PATIENCE, "the date buttons")
        self.assertRegex(" / ".join(dates), r"^From \d+ Mar 2023 / To \d+ Mar 2023$")
        program.press("push button", "Make the transcript")
        program.wait_text("saved as a transcript")
        made = sorted(os.listdir(os.path.join(self.home, "Downloads")))
        self.assertEqual(len(made), 3, made)

        program.press("push button", "Next: clean up")
        program.wait_text("Clean up this computer")
        program.press("radio button", "Remove them Only once they're in Tarnik.")
        remove_copy = lambda: program.find_all("radio button", starting="Remove it")
        self.assertEqual(len(window_driver.wait_until(remove_copy, window_driver.PATIENCE, "the copy's choices")), 1)
        program.press_each(remove_copy)
        self.assertNotRegex(program.text(), r"(took|take) \.", "a reading time is worded or left out")
        DESKTOP.shot("clean-up")
        program.press("push button", "Remove and close")
        program.wait_text("Remove the copy of your messages, and the transcript, PDF and record?")
        program.press("push button", "Remove them")
        self.assert_ended_clean(program)
        self.assertEqual(os.listdir(os.path.join(self.home, "Downloads")), [], "the files are removed")
        self.assertFalse(os.path.exists(self.data()), "nothing of the program's is left")


if __name__ == "__main__":
    why = None
    if not PROGRAM or not os.access(PROGRAM, os.X_OK):
        why = "TARNIK_IMPORT_PROGRAM is not set to the program"
    if not why and os.environ.get("TARNIK_PRIVATE_RUN") != "1":
        why = (f"the test takes {SOCKET} only in a private namespace (tests/support/private-run): "
               + os.environ.get("TARNIK_PRIVATE_RUN_WHY", "it was not started through it"))
    why = why or window_driver.missing_tools()
    if why:
        print("skipped:", why)
        sys.exit(77)
    unittest.main(verbosity=2)
