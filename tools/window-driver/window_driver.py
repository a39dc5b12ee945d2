"""Drives the real program's window on a virtual display, as a user would.

A Desktop is a virtual X display (Xvfb) with a session bus, the accessibility bus and a window
manager (openbox), so that the program's window has a frame with a close button and its page is
reachable through the accessibility tree: buttons are found by their names and pressed, text is
read back. Keys and the close button go through the X server (xdotool), as a user's would.

Every process started here gets a process group of its own and is stopped by its id when the
Desktop or Program ends. Use /usr/bin/python3: the accessibility client is Debian's python3-gi with
its Atspi typelib.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time


def missing_tools():
    """The reason a Desktop cannot start here, or None."""
    for tool in ("/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/libexec/at-spi-bus-launcher", "/usr/bin/openbox",
                 "/usr/bin/xdotool", "/usr/bin/xprop"):
        if not os.access(tool, os.X_OK):
            return f"{tool} is not installed (scripts/setup installs it)"
    try:
        import gi

        gi.require_version("Atspi", "2.0")
        gi.require_version("Gdk", "3.0")
        from gi.repository import Atspi, Gdk  # noqa: F401
    except (ImportError, ValueError) as error:
        return f"the accessibility client cannot load ({error}; scripts/setup installs python3-gi)"
    return None


def _stop(process, grace=5.0):
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def _read(path):
    with open(path, errors="replace") as f:
        return f.read()


# How long a look for what a test needs (a button shown, a text, the display) goes on before it
# fails: long enough for a loaded two-core machine. Nothing waits this long when things go well.
PATIENCE = 90


def wait_until(condition, timeout, what):
    """The first true value of `condition()`, asked every 0.1 s; TimeoutError after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"waited {timeout:g} s for {what}")
        time.sleep(0.1)


def _atspi():
    """The accessibility client, loaded once the desktop's display and bus are set."""
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    return Atspi


class Desktop:
    """Xvfb, a private session bus, the accessibility bus and openbox, in a folder of their own."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="tarnik-desktop-")
        self._processes = []
        self.env = {}
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _spawn(self, argv, env=None, **kw):
        process = subprocess.Popen(argv, env=env, start_new_session=True, **kw)
        self._processes.append(process)
        return process

    def _start(self):
        read, write = os.pipe()
        # Without -noreset the server resets each time its last client leaves (the accessibility bus
        # launcher, which only stamps its address on the root window), and refuses the connections
        # made meanwhile: the window manager's among them.
        with open(os.path.join(self.folder, "xvfb.log"), "wb") as log:
            self._spawn(["/usr/bin/Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten",
                         "tcp", "-noreset"], pass_fds=(write,), stdout=log, stderr=log)
        os.close(write)
        with os.fdopen(read) as display:
            number = display.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start: " + _read(log.name)[-500:])
        base = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE", "GTK_MODULES")}
        base["DISPLAY"] = ":" + number
        base["XDG_RUNTIME_DIR"] = os.path.join(self.folder, "runtime")
        os.makedirs(base["XDG_RUNTIME_DIR"], mode=0o700)
        bus = self._spawn(["/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address",
                           "--address=unix:path=" + os.path.join(self.folder, "bus")],
                          env=base, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        base["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        bus.stdout.close()
        if not base["DBUS_SESSION_BUS_ADDRESS"]:
            raise RuntimeError("the session bus did not start")
        self._spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=base,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        home = os.path.join(self.folder, "wm-home")
        os.makedirs(home)
        with open(os.path.join(self.folder, "openbox.log"), "wb") as wm_log:
            openbox = self._spawn(["/usr/bin/openbox", "--sm-disable"], env={**base, "HOME": home}, stdout=wm_log,
                                  stderr=wm_log)
        self.env = base
        # The accessibility client and the screenshots talk to this display and bus: this process
        # uses one desktop for its life.
        os.environ["DISPLAY"] = base["DISPLAY"]
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = base["DBUS_SESSION_BUS_ADDRESS"]
        wait_until(lambda: subprocess.run(["/usr/bin/xdotool", "getdisplaygeometry"], env=base,
                                     capture_output=True).returncode == 0, PATIENCE, "the display")

        # Keys such as Alt+F4 close a window only through the window manager: the desktop is ready
        # once openbox has taken the screen.
        def managed():
            if openbox.poll() is not None:
                raise RuntimeError(f"openbox ended with {openbox.returncode}: " + _read(wm_log.name)[-500:])
            check = self._xprop("-root", "_NET_SUPPORTING_WM_CHECK").split()
            return check and self._xprop("-id", check[-1], "_NET_WM_NAME").endswith('"Openbox"')

        wait_until(managed, PATIENCE, "openbox to manage the display")

    def _xprop(self, *args):
        return subprocess.run(["/usr/bin/xprop", "-notype", *args], env=self.env, capture_output=True, text=True,
                              timeout=PATIENCE).stdout.strip()

    def xdotool(self, *args):
        return subprocess.run(["/usr/bin/xdotool", *args], env=self.env, capture_output=True, text=True,
                              timeout=PATIENCE).stdout

    def screenshot(self, path):
        """The whole screen as a PNG."""
        import gi

        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk

        Gdk.init([])
        root = Gdk.get_default_root_window()
        pixels = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
        pixels.savev(path, "png", [], [])

    def shot(self, name):
        """When TARNIK_SHOTS names a folder, the whole screen there as `name`.png, taken a moment
        after the page changed: the window is drawn a little later."""
        folder = os.environ.get("TARNIK_SHOTS")
        if folder:
            os.makedirs(folder, exist_ok=True)
            time.sleep(2)
            self.screenshot(os.path.join(folder, name + ".png"))

    def close(self):
        for process in reversed(self._processes):
            _stop(process)
        self._processes.clear()
        shutil.rmtree(self.folder, ignore_errors=True)


class Program:
    """One run of a program on the desktop, with its own home folder, its page read through the
    accessibility tree."""

    def __init__(self, desktop, argv, home):
        self.desktop = desktop
        self.home = home
        env = dict(desktop.env)
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"))
        self.errors = os.path.join(home, "program.err")
        with open(self.errors, "wb") as err:
            self.process = subprocess.Popen(argv, env=env, start_new_session=True, stdin=subprocess.DEVNULL,
                                            stdout=err, stderr=err)

    def window_pid(self):
        """The process whose window this is: the one started, unless it starts the program itself."""
        return self.process.pid

    # -- the accessibility tree

    def _app(self):
        Atspi = _atspi()
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and app.get_process_id() == self.window_pid():
                    return app
            except Exception:  # an application that has just gone
                continue
        return None

    @staticmethod
    def _walk(node, depth=0):
        if node is None or depth > 80:
            return
        yield node
        try:
            count = node.get_child_count()
        except Exception:
            return
        for i in range(count):
            try:
                child = node.get_child_at_index(i)
            except Exception:
                continue
            yield from Program._walk(child, depth + 1)

    def find_all(self, role, name=None, starting=None):
        """The nodes of `role`, with the name `name` or a name that begins with `starting` when given.
        A node gone while it is read (the page drew its screen anew) is passed over."""
        found = []
        for node in self._walk(self._app()):
            try:
                if node.get_role_name() != role:
                    continue
                if (name is None or node.get_name() == name) and (starting is None or node.get_name().startswith(starting)):
                    found.append(node)
            except Exception:
                continue
        return found

    def names(self, role):
        """The names of the nodes of `role`, leaving out any gone while read."""
        names = []
        for node in self.find_all(role):
            try:
                names.append(node.get_name())
            except Exception:
                continue
        return names

    def wait_for(self, role, name=None, index=0, timeout=PATIENCE):
        def look():
            self.check_running()
            found = self.find_all(role, name)
            return found[index] if len(found) > index else None

        return wait_until(look, timeout, f"{role} {name!r} in the window")

    def press(self, role, name, index=0, timeout=PATIENCE):
        """Presses a button (or anything with an action) as found by its role and name, once it is
        enabled. The page draws its screens anew, so a node found may be gone a moment later: it
        is then looked for again."""

        def attempt():
            node = self.wait_for(role, name, index, timeout)
            if not self._enabled(node):
                return False
            node.do_action(0)
            return True

        wait_until(lambda: self._retrying(attempt), timeout, f"{role} {name!r} to be pressed")

    def press_each(self, nodes_of):
        """Presses, one by one, every node `nodes_of()` gives; they are looked up again after each
        press, as the page draws the screen anew."""
        count = len(wait_until(lambda: list(nodes_of()), PATIENCE, "the buttons"))
        for i in range(count):
            def attempt():
                nodes = list(nodes_of())
                nodes[i].do_action(0)
                return True

            wait_until(lambda: self._retrying(attempt), PATIENCE, "the buttons to be pressed")

    def press_first_answers(self):
        """On Staying safe: the first answer of each question."""

        def first_answers():
            groups = {}
            for toggle in self.find_all("toggle button"):
                groups.setdefault(toggle.get_parent().get_index_in_parent(), toggle)
            return [groups[k] for k in sorted(groups)]

        self.press_each(first_answers)

    @staticmethod
    def _retrying(attempt):
        try:
            return attempt()
        except Exception as error:  # a node of a part of the page drawn anew, or being taken down
            text = str(error).lower()
            if any(gone in text for gone in ("no longer exists", "unknown", "no such interface")):
                return False
            raise

    @staticmethod
    def _enabled(node):
        return node.get_state_set().contains(_atspi().StateType.ENABLED)

    @staticmethod
    def focused(node):
        return node.get_state_set().contains(_atspi().StateType.FOCUSED)

    def focus(self):
        """The role and name of what has the focus in the page (the innermost focused node), or None."""
        node = self.focused_node()
        try:
            return (node.get_role_name(), node.get_name()) if node else None
        except Exception:  # gone while it was read
            return None

    def focused_node(self):
        """What has the focus in the page (the innermost focused node), or None."""
        found = None
        for node in self._walk(self._app()):
            try:
                if self.focused(node) and node.get_role_name() not in ("frame", "filler", "scroll pane", "document web"):
                    found = node
            except Exception:
                continue
        return found

    def wait_focus_holding(self, needle, timeout=PATIENCE):
        """Waits until what has the focus holds the text `needle` (a sentence given the focus, which has
        no name of its own) and answers it; names what has the focus on a timeout."""
        def look():
            self.check_running()
            node = self.focused_node()
            return node if node and self._retrying(lambda: needle in self.node_text(node)) else None

        try:
            return wait_until(look, timeout, f"what holds {needle!r} to have the focus")
        except TimeoutError as error:
            raise TimeoutError(f"{error}; it is on {self.focus()}") from None

    @staticmethod
    def invalid(node):
        """Whether the node says that what it holds was refused (an entry marked invalid)."""
        return node.get_state_set().contains(_atspi().StateType.INVALID_ENTRY)

    def within_window(self, node):
        """Whether the node's extents on the screen lie wholly inside the window's page (its web view's
        extents), so that it is seen."""
        Atspi = _atspi()
        page = next((n for n in self._walk(self._app()) if n.get_role_name() == "document web"), None)
        if page is None:
            return False
        outer = Atspi.Component.get_extents(page, Atspi.CoordType.SCREEN)
        inner = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
        return (inner.width > 0 and inner.height > 0 and inner.x >= outer.x and inner.y >= outer.y
                and inner.x + inner.width <= outer.x + outer.width and inner.y + inner.height <= outer.y + outer.height)

    def wait_focus(self, role, name, timeout=PATIENCE):
        """Waits until the node of `role` and `name` has the focus; names what has it on a timeout."""
        try:
            wait_until(lambda: self.check_running() or self.focus() == (role, name), timeout, f"{role} {name!r} to have the focus")
        except TimeoutError as error:
            raise TimeoutError(f"{error}; it is on {self.focus()}") from None

    def focus_on(self, role, name):
        """Moves the focus to a node found by its role and name, as a screen reader's focus command does."""
        wait_until(lambda: self._retrying(lambda: _atspi().Component.grab_focus(self.wait_for(role, name))),
                   PATIENCE, f"{role} {name!r} to take the focus")
        self.wait_focus(role, name)

    @staticmethod
    def node_text(node):
        """The text a node holds, as assistive tools read it (a column header's words, say, where
        its name is empty)."""
        return _atspi().Text.get_text(node, 0, -1).replace("\ufffc", "").strip()

    def text(self):
        """Every piece of text the page shows, joined by new lines."""
        pieces = []
        for node in self._walk(self._app()):
            try:
                if node.get_role_name() in ("paragraph", "heading", "section", "label", "list item", "push button",
                                            "radio button", "check box", "table cell", "status bar"):
                    pieces.append(self.node_text(node))
            except Exception:
                continue
        return "\n".join(p for p in pieces if p)

    def wait_text(self, needle, timeout=PATIENCE):
        return wait_until(lambda: self.check_running() or needle in self.text(), timeout, f"{needle!r} in the window")

    # -- the X server

    def window(self):
        # Each look is a new search: xdotool's own wait gives up at the first X error, which a window
        # destroyed while the tree is walked raises.
        pid = str(self.window_pid())
        out = wait_until(lambda: self.desktop.xdotool("search", "--onlyvisible", "--pid", pid, "--name",
                                                      "^Tarnik Import$").split(), PATIENCE, "the program's window")
        return out[0]

    def keys(self, *keys, delay_ms=100):
        """Keys typed into the focused window, one after another."""
        window = self.window()
        self.desktop.xdotool("windowactivate", "--sync", window)
        self.desktop.xdotool("key", "--clearmodifiers", "--delay", str(delay_ms), *keys)

    def type(self, text):
        self.desktop.xdotool("type", "--delay", "20", text)

    # -- the process

    def check_running(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"the program ended with {self.process.returncode}: " + self.error_text())
        return None

    def error_text(self):
        """The end of what the program wrote to its standard output and error."""
        return _read(self.errors)[-2000:]

    def wait_exit(self, timeout=PATIENCE):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        _stop(self.process)


class Phone:
    """A simulated phone serving on a usbmuxd socket path; stopped by its process id."""

    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, start_new_session=True)
        line = self.process.stdout.readline()
        if not line:
            why = self.process.stderr.read()
            self.stop()
            raise RuntimeError("the simulated phone did not start: " + why)
        self.address = line.split()[0]

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                _stop(self.process)
        for pipe in (self.process.stdin, self.process.stdout, self.process.stderr):
            if not pipe.closed:
                pipe.close()
