"""Drives the real host as a browser and a person would: a private X server with a window
manager, the host started in a working directory of its own, native-messaging frames on its
standard input and output, and the keyboard and mouse through XTEST.

Every wait is bounded: a host or a window that never answers fails the test instead of hanging
it. Standard library only.

The host starts as browsers start it: through the launcher, packaging/penvault-host, with the
environment that Chromium and Firefox give their native hosts (NO_AT_BRIDGE=1 among it).

The environment names the pieces under test:
  PV_HOST         the host binary
  PV_CHECK        penvault-check, which the launcher runs beside the host
  PV_MOCK_MODULE  the PKCS#11 test module
  PV_SOURCE_DIR   the repository (for the logo)
  PV_E2E_ARTIFACTS  optional folder that keeps screenshots after the test
"""

import datetime
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

ANSWER_TIMEOUT = 20.0
WINDOW_TIMEOUT = 20.0
EXIT_TIMEOUT = 20.0
TOOL_TIMEOUT = 20.0
ACCESSIBILITY_TIMEOUT = 60.0

MAIN_WINDOW = "Penvault - Select Certificate"
# The host as the accessibility bus names it.
ACCESSIBLE_APP = "PVSignerExtHost"
CERTIFICATE_LIST = "Certificates"
DRIVER_ERROR_TITLE = "Exiting Penvault - Error Loading Token Driver"
PIN_DIALOG_TITLE = "Penvault"
# What Chromium passes to the native hosts it starts: the extension's origin.
BROWSER_ARGS = ("chrome-extension://hbjdaokdfmfgopbfkoopafpcddbiljnm/",)

# A line of the host's log: the 24 characters of ctime(), one blank, the text.
LOG_LINE = re.compile(r"^([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}) (.*)$")


class HarnessError(AssertionError):
    """Something the test waited for did not happen in time."""


def required_env(name):
    value = os.environ.get(name)
    if not value:
        raise unittest.SkipTest(name + " is not set; run the end-to-end tests through ctest")
    return value


def host_binary():
    return required_env("PV_HOST")


def check_binary():
    return required_env("PV_CHECK")


def launcher_in(folder):
    """The launcher as an install lays it out in `folder`, beside the host and penvault-check
    (links to the ones under test), with the default settings it copies from; laid out when the
    folder is not there yet."""
    if not os.path.isdir(folder):
        os.makedirs(folder)
        packaging = os.path.join(source_dir(), "packaging")
        for name, target in (("penvault-host", os.path.join(packaging, "penvault-host")),
                             ("PVSignerExtHost", host_binary()), ("penvault-check", check_binary()),
                             ("PVHostSettings.json", os.path.join(packaging, "PVHostSettings.json")),
                             ("pkcs11-modules.list", os.path.join(packaging, "pkcs11-modules.list"))):
            os.symlink(os.path.abspath(target), os.path.join(folder, name))
    return os.path.join(folder, "penvault-host")


def mock_module():
    return required_env("PV_MOCK_MODULE")


def source_dir():
    return required_env("PV_SOURCE_DIR")


def logo_file():
    return os.path.join(source_dir(), "assets", "PVLogo.png")


def ere_escape(text):
    """Quotes a text for the POSIX extended regular expressions that xdotool matches names with."""
    return re.sub(r"([.\[\]()*+?{}|^$\\])", r"\\\1", text)


def wait_until(predicate, timeout, what, interval=0.1):
    """Polls `predicate` until it returns a true value, which it returns; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def _read_fd_line(fd, timeout, what):
    deadline = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise HarnessError("timed out waiting for " + what)
        ready, _, _ = select.select([fd], [], [], remaining)
        if ready:
            chunk = os.read(fd, 64)
            if not chunk:
                raise HarnessError(what + ": the writer closed without a line")
            data += chunk
    return data.decode().strip()


def _stop_process(process, timeout=5.0):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=timeout)


class Desktop:
    """A private X server (Xvfb) with the openbox window manager and a private session bus,
    through which programs of this desktop reach its accessibility bus, as in a user's session;
    so that test processes can run side by side. Tools run through `run` see only this
    desktop."""

    def __init__(self, screen="1280x1024x24", timeout=WINDOW_TIMEOUT):
        self.dir = tempfile.mkdtemp(prefix="pv-desktop-")
        self.xvfb = None
        self.wm = None
        self.bus = None
        self.bus_address = None
        try:
            self._start_xvfb(screen, timeout)
            self._start_bus(timeout)
            self._start_wm(timeout)
        except BaseException:
            self.close()
            raise

    def _start_bus(self, timeout):
        read_fd, write_fd = os.pipe()
        try:
            # The accessibility bus that this bus starts keeps its socket in the desktop's own
            # runtime folder, not in the user's, which other desktops share.
            env = self.env()
            env.pop("NO_AT_BRIDGE", None)
            with open(os.path.join(self.dir, "dbus.log"), "wb") as log:
                self.bus = subprocess.Popen(
                    ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--print-address=%d" % write_fd],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(write_fd,),
                    env=env, start_new_session=True)
            os.close(write_fd)
            write_fd = -1
            self.bus_address = _read_fd_line(read_fd, timeout, "dbus-daemon to announce its address")
        finally:
            os.close(read_fd)
            if write_fd >= 0:
                os.close(write_fd)

    def _start_xvfb(self, screen, timeout):
        read_fd, write_fd = os.pipe()
        try:
            with open(os.path.join(self.dir, "xvfb.log"), "wb") as log:
                self.xvfb = subprocess.Popen(
                    ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen, "-nolisten", "tcp"],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(write_fd,),
                    start_new_session=True)
            os.close(write_fd)
            write_fd = -1
            self.display = ":" + _read_fd_line(read_fd, timeout, "Xvfb to announce its display")
        finally:
            os.close(read_fd)
            if write_fd >= 0:
                os.close(write_fd)

    def _start_wm(self, timeout):
        ready = os.path.join(self.dir, "wm-ready")
        with open(os.path.join(self.dir, "openbox.log"), "wb") as log:
            self.wm = subprocess.Popen(
                ["openbox", "--sm-disable", "--startup", "touch " + ready],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=self.env(),
                start_new_session=True)
        wait_until(lambda: os.path.exists(ready) or self.wm.poll() is not None, timeout,
                   "openbox to start")
        if self.wm.poll() is not None:
            raise HarnessError("openbox ended at start-up: " + self.wm_log())

    def wm_log(self):
        with open(os.path.join(self.dir, "openbox.log"), errors="replace") as log:
            return log.read()

    def env(self, extra=None):
        """The environment for a program on this display, as a browser passes it on to the
        native hosts it starts: X11 only, NO_AT_BRIDGE=1, and the session bus (once it runs)."""
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        env["DISPLAY"] = self.display
        env["GDK_BACKEND"] = "x11"
        env["NO_AT_BRIDGE"] = "1"
        env.pop("AT_SPI_BUS_ADDRESS", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env["XDG_RUNTIME_DIR"] = runtime
        env.setdefault("LANG", "C.UTF-8")
        if extra:
            env.update(extra)
        return env

    def launcher(self):
        """The launcher, laid out once per desktop (see `launcher_in`)."""
        return launcher_in(os.path.join(self.dir, "lib"))

    def close(self):
        _stop_process(self.wm)
        if self.bus is not None and self.bus.poll() is None:
            # The accessibility bus that it started lives in the same process group.
            try:
                os.killpg(self.bus.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        _stop_process(self.bus)
        _stop_process(self.xvfb)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- tools -------------------------------------------------------------------------------

    def run(self, args, timeout=TOOL_TIMEOUT, check=True):
        """Runs an X tool on this display; returns its CompletedProcess (text output)."""
        try:
            result = subprocess.run(args, env=self.env(), stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError("%s did not finish within %.1f s" % (" ".join(args), timeout))
        if check and result.returncode != 0:
            raise HarnessError("%s failed (%d): %s" % (" ".join(args), result.returncode,
                                                      result.stderr.strip()))
        return result

    # -- accessibility -----------------------------------------------------------------------

    def accessible_tree(self, application):
        """What a screen reader sees of the application named `application`: a list (one entry
        per running instance) of nested dicts with role, name, description, text, states,
        attributes, extents and children."""
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_tree.py")
        # The Debian package of the bindings lives with the system interpreter.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
        # The first look waits for the registry to start, and a host built with sanitizers
        # answers slowly.
        result = self.run([python, script, application], timeout=ACCESSIBILITY_TIMEOUT)
        return json.loads(result.stdout)

    def wait_for_accessible(self, application, predicate, what, timeout=WINDOW_TIMEOUT):
        """Waits until `predicate` holds for some object of the application's tree; returns it."""
        def look():
            for node in walk_tree(self.accessible_tree(application)):
                if predicate(node):
                    return node
            return None
        return wait_until(look, timeout, what, interval=0.3)

    # -- windows -----------------------------------------------------------------------------

    def find_windows(self, name, visible=True):
        """Ids of the windows whose title is exactly `name` (mapped ones only when `visible`)."""
        args = ["xdotool", "search"]
        if visible:
            args.append("--onlyvisible")
        args += ["--name", "^" + ere_escape(name) + "$"]
        result = self.run(args, check=False)
        return [int(line) for line in result.stdout.split()]

    def wait_for_window(self, name, timeout=WINDOW_TIMEOUT, visible=True):
        """Waits until a window titled `name` exists (and is mapped when `visible`); returns its
        id. Each look is `xdotool search --sync` bounded to a second, so that a window that
        vanishes in the middle of a search only costs another look."""
        args = ["xdotool", "search", "--sync"]
        if visible:
            args.append("--onlyvisible")
        args += ["--name", "^" + ere_escape(name) + "$"]

        def look():
            try:
                result = subprocess.run(args, env=self.env(), stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True, timeout=1.0)
            except subprocess.TimeoutExpired:
                return None
            ids = [int(line) for line in result.stdout.split()]
            return ids[0] if ids else None

        return wait_until(look, timeout, "a %swindow titled %r" % ("visible " if visible else "", name),
                          interval=0.05)

    def window_exists(self, window):
        """Whether the window with this id exists, mapped or not; one query about the window
        itself, which a search of all windows (that may meet one vanishing) is not."""
        return self.run(["xwininfo", "-id", str(window)], check=False).returncode == 0

    def is_viewable(self, window):
        result = self.run(["xwininfo", "-id", str(window)], check=False)
        return result.returncode == 0 and "Map State: IsViewable" in result.stdout

    def wait_until_hidden(self, window, timeout=WINDOW_TIMEOUT):
        wait_until(lambda: not self.is_viewable(window), timeout, "window %d to hide" % window)

    def window_name(self, window):
        return self.run(["xdotool", "getwindowname", str(window)]).stdout.rstrip("\n")

    def geometry(self, window):
        """(x, y, width, height) of the window's client area on the screen."""
        out = self.run(["xwininfo", "-id", str(window)]).stdout
        def value(label):
            match = re.search(r"^\s*" + label + r":\s*(-?\d+)", out, re.MULTILINE)
            if not match:
                raise HarnessError("xwininfo gave no %s for window %d" % (label, window))
            return int(match.group(1))
        return (value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"),
                value("Height"))

    def active_window(self):
        result = self.run(["xdotool", "getactivewindow"], check=False)
        return int(result.stdout) if result.returncode == 0 and result.stdout.strip() else None

    def window_property(self, window, name):
        """The text xprop prints for one property, or None when the window lacks it."""
        result = self.run(["xprop", "-id", str(window), name], check=False)
        if result.returncode != 0 or "not found" in result.stdout or "no such atom" in result.stdout:
            return None
        return result.stdout.strip()

    # -- input, through XTEST as a person's keyboard and mouse -------------------------------

    def activate(self, window):
        self.run(["xdotool", "windowactivate", "--sync", str(window)])

    def key(self, window, *keys):
        """Activates the window, then presses the keys one after another (xdotool key names)."""
        self.activate(window)
        self.run(["xdotool", "key", "--clearmodifiers", "--delay", "60"] + list(keys))

    def type_text(self, window, text):
        self.activate(window)
        self.run(["xdotool", "type", "--clearmodifiers", "--delay", "60", text])

    def click(self, window, x, y, button=1, repeat=1):
        """Clicks at (x, y) relative to the window's client area."""
        self.activate(window)
        left, top, _, _ = self.geometry(window)
        # "mousemove --sync" waits for the pointer to move, which it never does when it is
        # already there (the same button of the previous host's window, say): xdotool then
        # gives up only after 15 s. So the pointer is moved only when it is elsewhere.
        if self.pointer() != (left + x, top + y):
            self.run(["xdotool", "mousemove", "--sync", "--window", str(window), str(x), str(y)])
        self.run(["xdotool", "click", "--repeat", str(repeat), "--delay", "80", str(button)])

    def pointer(self):
        """(x, y) of the pointer on the screen."""
        out = self.run(["xdotool", "getmouselocation", "--shell"]).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"])

    # -- pictures ----------------------------------------------------------------------------

    def frame_extents(self, window):
        """(left, right, top, bottom): the window manager's decorations around the window."""
        text = self.window_property(window, "_NET_FRAME_EXTENTS")
        numbers = [int(n) for n in re.findall(r"\d+", text.split("=", 1)[1])] if text else []
        return tuple(numbers) if len(numbers) == 4 else (0, 0, 0, 0)

    def screenshot(self, path, window=None, margin=0):
        """Saves the screen, or the part that shows `window` with its title bar and borders
        (widened by `margin` pixels), as a PNG; returns the path."""
        args = ["import", "-window", "root", "-depth", "8"]
        if window is not None:
            x, y, width, height = self.geometry(window)
            left, right, top, bottom = self.frame_extents(window)
            x0, y0 = max(x - left - margin, 0), max(y - top - margin, 0)
            x1, y1 = x + width + right + margin, y + height + bottom + margin
            args += ["-crop", "%dx%d+%d+%d" % (x1 - x0, y1 - y0, x0, y0), "+repage"]
        self.run(args + [path])
        return path

    def capture(self, window=None):
        """The screen, or the window with its decorations, as (width, height, rgb bytes)."""
        path = os.path.join(self.dir, "capture-%d.ppm" % time.monotonic_ns())
        self.screenshot(path, window)
        with open(path, "rb") as picture:
            data = picture.read()
        os.remove(path)
        match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
        if not match or match.group(3) != b"255":
            raise HarnessError("import wrote no 8-bit PPM picture")
        width, height = int(match.group(1)), int(match.group(2))
        return width, height, data[match.end():match.end() + width * height * 3]

    def root_window(self):
        out = self.run(["xwininfo", "-root"]).stdout
        return int(re.search(r"Window id: (0x[0-9a-f]+)", out).group(1), 16)

    def watch_windows(self):
        """Starts recording the structure events of the screen's top-level windows."""
        return WindowWatch(self)


def walk_tree(nodes):
    """Every object of an accessible tree, parents before their children."""
    for node in nodes:
        yield node
        yield from walk_tree(node.get("children", []))


def window_node(tree, title):
    """The window titled `title` that is on the screen, from an accessible tree; None if none."""
    for node in walk_tree(tree):
        if node["role"] in ("frame", "dialog") and node["name"] == title and "showing" in node["states"]:
            return node
    return None


def certificate_list(window):
    """The selection window's list of certificates, as a screen reader finds it; None if none."""
    for node in walk_tree([window]):
        if node["role"] == "list" and node["name"] == CERTIFICATE_LIST:
            return node
    return None


def selected_rows(certificates):
    """The places of the rows that a screen reader is told are selected."""
    return [place for place, row in enumerate(certificates["children"]) if "selected" in row["states"]]


def inside(inner, outer):
    """Whether the screen rectangle `inner` (x, y, width, height) lies within `outer`."""
    return (inner[0] >= outer[0] and inner[1] >= outer[1] and inner[0] + inner[2] <= outer[0] + outer[2]
            and inner[1] + inner[3] <= outer[1] + outer[3])


def count_pixels(rgb, colour, tolerance=40):
    """How many pixels of an rgb byte string are within `tolerance` of `colour` in every channel."""
    red, green, blue = colour
    count = 0
    for i in range(0, len(rgb) - 2, 3):
        if (abs(rgb[i] - red) <= tolerance and abs(rgb[i + 1] - green) <= tolerance
                and abs(rgb[i + 2] - blue) <= tolerance):
            count += 1
    return count


class WindowWatch:
    """Records, with xev, what happens to the children of the root window: creation, the
    window manager taking a window into its frame, mapping and unmapping. A window shown and
    hidden again in a few milliseconds leaves its trace here even though no poll would see it."""

    EVENT = re.compile(r"^(\w+) event, serial \d+, synthetic (YES|NO)")
    FIELDS = re.compile(r"\b(window|parent|event) (0x[0-9a-f]+)")

    def __init__(self, desktop, timeout=WINDOW_TIMEOUT):
        self.desktop = desktop
        self.path = os.path.join(desktop.dir, "xev-%d.log" % time.monotonic_ns())
        with open(self.path, "wb") as log:
            self.process = subprocess.Popen(
                ["xev", "-root", "-event", "substructure", "-event", "property"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                env=desktop.env(), start_new_session=True)
        probe = "_PV_WATCH_%d" % os.getpid()

        # A property change on the root that xev reports shows that it is listening; until
        # it does, the change is made again.
        def listening():
            desktop.run(["xprop", "-root", "-f", probe, "8s", "-set", probe, "1"])
            return probe in self._text()

        wait_until(listening, timeout, "xev to start listening", interval=0.2)

    def _text(self):
        with open(self.path, errors="replace") as log:
            return log.read()

    def events(self):
        """The events so far, in order: dicts with type, synthetic and the window ids named."""
        events = []
        for block in self._text().split("\n\n"):
            block = block.strip()
            match = self.EVENT.match(block)
            if not match:
                continue
            event = {"type": match.group(1), "synthetic": match.group(2) == "YES"}
            fields = self.FIELDS.findall(block)
            # The first "window" names the root the event was reported on; later ones the subject.
            windows = [int(value, 16) for key, value in fields if key == "window"]
            event["window"] = windows[-1] if windows else None
            parents = [int(value, 16) for key, value in fields if key == "parent"]
            event["parent"] = parents[-1] if parents else None
            events.append(event)
        return events

    def close(self):
        _stop_process(self.process)


class WorkDir:
    """The host's working directory: settings, logo, log, and the test module's configuration.
    It is the launcher's working folder for the user data folder `data_home`."""

    def __init__(self, settings=None, logo=True, driver=None):
        """`settings`: a dict written as PVHostSettings.json, a str written as it is, or None for
        no settings file. By default the settings name the test module as the token driver
        (`driver` overrides that path); a dict that sets TokenDriverFullPath keeps its own."""
        self.data_home = tempfile.mkdtemp(prefix="pv-host-")
        self.path = os.path.join(self.data_home, "penvault")
        os.mkdir(self.path, 0o700)
        if isinstance(settings, dict):
            settings = dict(settings)
            settings.setdefault("TokenDriverFullPath", driver or mock_module())
            self.write("PVHostSettings.json", json.dumps(settings))
        elif isinstance(settings, str):
            self.write("PVHostSettings.json", settings)
        if logo:
            shutil.copy(logo_file(), os.path.join(self.path, "PVLogo.png"))
        self.mock_config_path = os.path.join(self.path, "pvmock.json")
        self.write_mock_config({"slots": []})

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, text):
        with open(self.file(name), "w") as out:
            out.write(text)
        return self.file(name)

    def write_mock_config(self, config):
        """The test module's token, as pvmock's JSON (slots, objects, faults)."""
        with open(self.mock_config_path, "w") as out:
            json.dump(config, out, indent=1)

    def log_text(self):
        try:
            with open(self.file("PVSignerExtHostLog.txt"), errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def log_entries(self):
        """(stamp, text) for each log line; a text that holds newlines stays one entry."""
        return log_entries_of(self.log_text())

    def log_texts(self):
        return [text for _, text in self.log_entries()]

    def wait_for_log(self, text, timeout=ANSWER_TIMEOUT, count=1):
        """Waits until `count` log lines' texts start with `text`; returns the last of them."""
        def find():
            found = [t for t in self.log_texts() if t.startswith(text)]
            return found[count - 1] if len(found) >= count else None
        return wait_until(find, timeout, "%d log line(s) %r" % (count, text))

    def remove(self):
        shutil.rmtree(self.data_home, ignore_errors=True)


def log_entries_of(text):
    """(stamp, text) for each line of a host log; a text that holds newlines stays one entry."""
    entries = []
    for line in text.split("\n"):
        match = LOG_LINE.match(line)
        if match:
            entries.append([match.group(1), match.group(2)])
        elif entries:
            entries[-1][1] += "\n" + line
    if entries and entries[-1][1].endswith("\n"):
        entries[-1][1] = entries[-1][1][:-1]
    return [tuple(entry) for entry in entries]


class Host:
    """The host process, with the browser's end of its standard input and output."""

    def __init__(self, desktop, workdir, env=None, direct=False, wrapper=()):
        """`direct`: the host binary itself, started in the working directory, for what the
        host does on its own where the launcher would not let it (no settings file at all);
        otherwise the launcher, which makes the working directory the host's. `wrapper`: a
        command that the start goes through (setpriv, say)."""
        self.workdir = workdir
        self.stderr_path = os.path.join(workdir.data_home, "host-stderr.txt")
        extra = {"PVMOCK_CONFIG": workdir.mock_config_path, "XDG_DATA_HOME": workdir.data_home}
        extra.update(env or {})
        args = list(wrapper) + ([host_binary()] if direct else [desktop.launcher(), *BROWSER_ARGS])
        with open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                args, cwd=workdir.path if direct else workdir.data_home, stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=err, env=desktop.env(extra),
                start_new_session=True)
        self._buffer = b""
        self._eof = False

    # -- frames ------------------------------------------------------------------------------

    def send_frame(self, body):
        """Writes one frame: the 4-byte little-endian length, then the bytes of `body`."""
        self.process.stdin.write(struct.pack("<I", len(body)) + body)
        self.process.stdin.flush()

    def send(self, request):
        """Writes one request object as a frame."""
        self.send_frame(json.dumps(request).encode("utf-8"))

    def _read_some(self, deadline, late):
        """Adds what the host has written to the buffer, or notes its end; `late` is the
        complaint once the deadline has passed."""
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise HarnessError(late)
        fd = self.process.stdout.fileno()
        ready, _, _ = select.select([fd], [], [], remaining)
        if ready:
            chunk = os.read(fd, 65536)
            if chunk:
                self._buffer += chunk
            else:
                self._eof = True

    def _fill(self, count, deadline):
        while len(self._buffer) < count:
            if self._eof:
                raise EOFError("the host closed its output after %d bytes" % len(self._buffer))
            self._read_some(deadline, "no answer from the host within the time allowed")

    def _take(self, count):
        data, self._buffer = self._buffer[:count], self._buffer[count:]
        return data

    def read_frame(self, timeout=ANSWER_TIMEOUT):
        """The body of the next answer frame, as bytes."""
        deadline = time.monotonic() + timeout
        self._fill(4, deadline)
        (length,) = struct.unpack("<I", self._take(4))
        self._fill(length, deadline)
        return self._take(length)

    def read_answer(self, timeout=ANSWER_TIMEOUT):
        """The next answer, parsed; its members keep the order in which the host wrote them."""
        return json.loads(self.read_frame(timeout).decode("utf-8"))

    def request(self, request, timeout=ANSWER_TIMEOUT):
        self.send(request)
        return self.read_answer(timeout)

    def remaining_output(self, timeout=EXIT_TIMEOUT):
        """Everything the host writes from now until it closes its output."""
        deadline = time.monotonic() + timeout
        while not self._eof:
            self._read_some(deadline, "the host kept its output open")
        return self._take(len(self._buffer))

    # -- life --------------------------------------------------------------------------------

    def close_input(self):
        """The browser closes the port: end of standard input."""
        if not self.process.stdin.closed:
            self.process.stdin.close()

    def running(self):
        return self.process.poll() is None

    def wait(self, timeout=EXIT_TIMEOUT):
        """The exit status; fails when the host is still running after `timeout`."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError("the host did not exit within %.1f s" % timeout)

    def stderr_text(self):
        with open(self.stderr_path, errors="replace") as err:
            return err.read()

    def kill(self):
        """Ends a host that is still running; a no-op for one that has exited."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=EXIT_TIMEOUT)
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except (BrokenPipeError, OSError):
                pass


def openssl(*args, cwd=None):
    result = subprocess.run(["openssl"] + list(args), cwd=cwd, capture_output=True, text=True,
                            timeout=TOOL_TIMEOUT, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise HarnessError("openssl %s failed: %s" % (" ".join(args), result.stderr.strip()))
    return result.stdout


CA_CONFIG = """[ca]
default_ca = pv_ca
[pv_ca]
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = pv_policy
copy_extensions = copy
unique_subject = no
[pv_policy]
commonName = supplied
organizationName = optional
emailAddress = optional
"""


def _openssl_date(moment):
    return moment.strftime("%Y%m%d%H%M%SZ")


def make_certificate(workdir, name, common_name, email="", organisation="",
                     key_usage="critical,digitalSignature,nonRepudiation", days=730,
                     not_before=None, not_after=None):
    """A self-signed RSA certificate and its key in the working directory, as a token holds
    them: returns the test module's two object descriptions (certificate and private key)
    sharing the key identifier `name` (which the host reports as "CKA_ID"). `not_before` and `not_after` (UTC datetimes) give the
    validity instead of `days` from now, in the past too."""
    key = workdir.file(name + ".key.pem")
    der = workdir.file(name + ".cer")
    subject = "/CN=" + common_name
    if organisation:
        subject += "/O=" + organisation
    if email:
        subject += "/emailAddress=" + email
    extensions = ["-addext", "keyUsage=" + key_usage,
                  "-addext", "basicConstraints=critical,CA:FALSE"]
    if email:
        extensions += ["-addext", "subjectAltName=email:" + email]
    if not_before is None and not_after is None:
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-outform",
                "DER", "-out", der, "-days", str(days), "-subj", subject, "-utf8", *extensions)
    else:
        now = datetime.datetime.now(datetime.timezone.utc)
        not_before = not_before or now
        not_after = not_after or now + datetime.timedelta(days=days)
        ca_dir = workdir.file(name + ".ca")
        os.makedirs(ca_dir)
        open(os.path.join(ca_dir, "index.txt"), "w").close()
        with open(os.path.join(ca_dir, "serial"), "w") as serial:
            serial.write("%016x\n" % int(time.time() * 1000))
        config = os.path.join(ca_dir, "ca.cnf")
        with open(config, "w") as out:
            out.write(CA_CONFIG.format(dir=ca_dir))
        csr = os.path.join(ca_dir, "request.pem")
        pem = os.path.join(ca_dir, "certificate.pem")
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                "-subj", subject, "-utf8", *extensions)
        openssl("ca", "-batch", "-config", config, "-selfsign", "-keyfile", key, "-in", csr,
                "-out", pem, "-notext", "-utf8", "-preserveDN",
                "-startdate", _openssl_date(not_before), "-enddate", _openssl_date(not_after))
        openssl("x509", "-in", pem, "-outform", "DER", "-out", der)
    # Tokens written by the maker's tools hold the identifier as text with its terminating
    # zero, and the host's key search matches those bytes exactly.
    key_id = name.encode("ascii").hex() + "00"
    return [
        {"class": "certificate", "id_hex": key_id, "label": name, "value_file": der},
        {"class": "private_key", "id_hex": key_id, "label": name, "key_file": key},
    ]


class HostTestCase(unittest.TestCase):
    """One desktop for the whole test file; a fresh working directory and host per test, and a
    host still running at the end of a test is killed."""

    desktop = None

    @classmethod
    def setUpClass(cls):
        tools = ["Xvfb", "openbox", "dbus-daemon", "xdotool", "xev", "xprop", "xwininfo", "import"]
        for tool in tools:
            if shutil.which(tool) is None:
                raise unittest.SkipTest(tool + " is not installed")
        host_binary()
        check_binary()
        mock_module()
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        if cls.desktop is not None:
            cls.desktop.close()

    def read_window(self, title, what, ready=lambda node: True):
        """Waits until the window titled `title` is up and a screen reader sees it with `ready`
        true of its node; returns the node. A look at a window whose host waits in its
        selection loop takes seconds: the wait allows for several."""
        self.desktop.wait_for_window(title)
        found = {}

        def look():
            node = window_node(self.desktop.accessible_tree(ACCESSIBLE_APP), title)
            found["node"] = node
            return node is not None and ready(node)

        wait_until(look, ACCESSIBILITY_TIMEOUT, what, interval=0.3)
        return found["node"]

    def read_selection(self, what, rows=None, selected=None):
        """The selection window's node once its list holds its rows (`rows` of them, when
        given) and a screen reader is told the row at place `selected` is the selected one
        (any one row, when not given)."""
        def ready(node):
            certificates = certificate_list(node)
            if certificates is None or not certificates["children"]:
                return False
            if rows is not None and len(certificates["children"]) != rows:
                return False
            chosen = selected_rows(certificates)
            return chosen == [selected] if selected is not None else len(chosen) == 1

        return self.read_window(MAIN_WINDOW, what, ready)

    def make_workdir(self, *args, **kwargs):
        workdir = WorkDir(*args, **kwargs)
        self.addCleanup(workdir.remove)
        return workdir

    def start_host(self, workdir, **kwargs):
        host = Host(self.desktop, workdir, **kwargs)
        self.addCleanup(host.kill)
        self.addCleanup(self._report_on_failure, host)
        return host

    def _report_on_failure(self, host):
        result = self._outcome.result
        if any(test is self for test, _ in result.failures + result.errors):
            print("\n--- host log ---\n" + host.workdir.log_text())
            print("--- host stderr ---\n" + host.stderr_text())

    def artifact(self, name):
        """A path for a screenshot; kept in PV_E2E_ARTIFACTS when that is set."""
        folder = os.environ.get("PV_E2E_ARTIFACTS")
        if not folder:
            folder = tempfile.mkdtemp(prefix="pv-shots-")
            self.addCleanup(shutil.rmtree, folder, True)
        os.makedirs(folder, exist_ok=True)
        return os.path.join(folder, "%s-%s" % (self.id().split(".")[-1], name))


def main():
    unittest.main(verbosity=2)
