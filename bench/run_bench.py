#!/usr/bin/env python3
"""Runs every benchmark of the host against the floors measured in the same run, and writes
the figures to a Markdown file. scripts/bench.sh builds what it needs and calls it:

    run_bench.py --build DIR --token DIR --out FILE [--quick] [--pass all|2cores]...

--build is a build folder configured with -DPV_BUILD_BENCH=ON, --token a folder made by
scripts/make-demo-token.sh. --quick runs every benchmark with few repetitions, to check the
harness itself; its figures are not worth keeping. The benchmarks run twice, on all cores and
pinned to cores 0 and 1 (the goals hold on two); --pass runs only the passes named.

Each goal is a ratio of the host to a floor measured in the same run, interleaved with it where
the measurement allows, so that a machine that slows down slows both.
"""
import argparse
import base64
import datetime
import hashlib
import json
import os
import pathlib
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import select

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import pvhost  # noqa: E402

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
KEY_ID = "signer"
MIB = 1024 * 1024
# The host's limit on a request body (MessageChannel::kMaxRequestBytes); over it, a frame is
# read past in small chunks.
MAX_REQUEST_BYTES = 64 * MIB
OVERSIZE_BYTES = 80 * MIB
# The shapes of 64 MiB of values in a member that no action reads (pvbench_client --shape).
SHAPES = (("arrays", "an array of numbers, [0,0,…]"),
          ("strings", "an array of empty strings, [\"\",\"\",…]"),
          ("objects", "an array of small objects, [{\"a\":0},…]"),
          ("nested", "arrays nested 32 million deep, [[[…]]]"))
# What "a small buffer" may add to the resident set of a process that reads past a frame:
# the 64 KiB chunk, the C library's stream buffer and the pages they touch.
SMALL_BUFFER_BYTES = 1 * MIB
# The page's origin that the browser's extension adds to every request.
ORIGIN = "https://portal.example"
PING = {"action": "Ping", "text": "x", "origin": ORIGIN}
CANCELLED = "User Canceled without Selecting Certificate."
# The selected card's background: only drawn cards have it, not the "Loading..." placeholder.
SELECTED_BACKGROUND = (0xD2, 0xE4, 0xFA)
# The longest a window may take to answer the window manager's ping, to repaint, or to answer
# Cancel.
PING_LIMIT_MS = 50
CHOICE_PING_PERIOD_MS, CHOICE_PINGS = 20, 25
# The slow module of P7b, and the pings sent while it works: until Escape, well before its end.
SLOW_INITIALIZE_MS = 3000
SLOW_PING_PERIOD_MS, SLOW_PINGS_UNTIL_MS, SLOW_REPAINTS_UNTIL_MS = 10, 1600, 2200
# The certificates of P7a's second token.
MANY_CERTIFICATES = 40


def say(text):
    print(text, flush=True)


# -- figures ---------------------------------------------------------------------------------

class Spread:
    """A set of samples and the figures the report gives of it."""

    def __init__(self, samples):
        if not samples:
            raise ValueError("no samples")
        self.samples = list(samples)
        self.min = min(self.samples)
        self.max = max(self.samples)
        self.median = statistics.median(self.samples)
        self.mean = statistics.fmean(self.samples)
        self.sd = statistics.stdev(self.samples) if len(self.samples) > 1 else 0.0

    def text(self, unit, scale=1.0, digits=2):
        f = "%%.%df" % digits
        return (f + " / " + f + " / " + f + " %s (n=%d)") % (
            self.min / scale, self.median / scale, self.max / scale, unit, len(self.samples))


def ms(spread):
    return spread.text("ms", 1e6, 3)


def us(spread):
    return spread.text("µs", 1e3, 1)


def ratio(spread):
    return spread.text("×", 1.0, 3)


def verdict(ok):
    return "**met**" if ok else "**MISSED**"


# -- processes -------------------------------------------------------------------------------

class Peer:
    """A native-messaging host started with pipes on its standard input and output; the same
    code sends to and reads from every host timed from here, so that its own cost is the same
    in the host's figure and in the floor's."""

    def __init__(self, args, cwd, env):
        self.process = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        self.to_host = self.process.stdin.fileno()
        self.from_host = self.process.stdout.fileno()

    def send(self, request):
        body = json.dumps(request).encode()
        os.write(self.to_host, struct.pack("<I", len(body)) + body)

    def _read(self, count, deadline):
        data = b""
        while len(data) < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise pvhost.HarnessError("no answer from %s in time" % self.process.args[0])
            ready, _, _ = select.select([self.from_host], [], [], remaining)
            if ready:
                chunk = os.read(self.from_host, count - len(data))
                if not chunk:
                    raise EOFError("%s closed its output" % self.process.args[0])
                data += chunk
        return data

    def answer(self, timeout=pvhost.ANSWER_TIMEOUT):
        deadline = time.monotonic() + timeout
        (length,) = struct.unpack("<I", self._read(4, deadline))
        return json.loads(self._read(length, deadline))

    def round_trip(self, request):
        """The answer and the nanoseconds from sending to having read it."""
        start = time.perf_counter_ns()
        self.send(request)
        answer = self.answer()
        return answer, time.perf_counter_ns() - start

    def close(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=pvhost.EXIT_TIMEOUT)
        except (subprocess.TimeoutExpired, BrokenPipeError, OSError):
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


class JsonLines:
    """JSON objects, one a line, read from a program's output within a time limit."""

    def __init__(self, stream, name):
        self.stream = stream
        self.name = name
        self.buffer = b""

    def next(self, deadline, what):
        while b"\n" not in self.buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise pvhost.HarnessError("%s: no %s in time" % (self.name, what))
            ready, _, _ = select.select([self.stream], [], [], remaining)
            if ready:
                chunk = os.read(self.stream.fileno(), 65536)
                if not chunk:
                    raise EOFError("%s ended" % self.name)
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)


class Watcher:
    """pvbench_xwatch on the bench's desktop: sees a window from outside its process, as the
    window manager and the person do. Its answers and events are JSON lines; events that come
    while another answer is awaited are kept until asked for."""

    def __init__(self, binary, env):
        self.process = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        self.lines = JsonLines(self.process.stdout, "pvbench_xwatch")
        self.events = []

    def command(self, text, key, timeout=30.0):
        """Sends one command; returns the value of `key` in its answer."""
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.next(deadline, "answer to " + text)
            if key in line:
                return line[key]
            self.events.append(line)

    def event(self, name, timeout=30.0):
        """The first event called `name` that has come or comes within `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            for i, line in enumerate(self.events):
                if line.get("event") == name:
                    return self.events.pop(i)
            self.events.append(self.lines.next(deadline, "%s event" % name))

    def find(self, pid, title):
        window = self.command("find %d %s" % (pid, title), "window")
        if not window:
            raise pvhost.HarnessError("no window %r of process %d" % (title, pid))
        return window

    def watch(self, window, colour):
        self.events = []
        self.command("watch %d %d %d %d" % ((window,) + colour), "watching")

    def pings(self, window, period_ms, count):
        self.command("ping %d %d %d" % (window, period_ms, count), "pinging")

    def repaint(self, window):
        self.command("repaint %d" % window, "repainting")
        return self.event("repaint")["ns"]

    def key(self, name):
        """Presses the key; the monotonic nanoseconds just before the press."""
        return self.command("key " + name, "t")

    def close(self):
        _close_pipe(self.process)


def _close_pipe(process):
    try:
        process.stdin.close()
        process.wait(timeout=pvhost.EXIT_TIMEOUT)
    except (subprocess.TimeoutExpired, BrokenPipeError, OSError):
        process.kill()
        process.wait()
    process.stdout.close()


class Relay:
    """pvbench_client --relay: the requests that make its hosts warm go through it before it
    times its own, so that the timed requests reach a host as a browser keeps it."""

    def __init__(self, args, cwd, env):
        self.process = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = JsonLines(self.process.stdout, "pvbench_client")
        self.pids = self.lines.next(time.monotonic() + pvhost.ANSWER_TIMEOUT, "pids")["pids"]
        self.index = 0

    def send(self, request):
        self.process.stdin.write(b"%d %s\n" % (self.index, json.dumps(request).encode()))
        self.process.stdin.flush()

    def answer(self, timeout=pvhost.ANSWER_TIMEOUT):
        line = self.lines.next(time.monotonic() + timeout, "answer")
        return json.loads(line["answer"])

    def finish(self):
        """Starts the timed requests; a report per command, as `Bench.clients` gives them."""
        out, err = self.process.communicate(b"go\n", timeout=600)
        if self.process.returncode != 0:
            raise RuntimeError("pvbench_client failed: " + err.decode())
        out = self.lines.buffer + out
        return [json.loads(line) for line in out.decode("utf-8", "replace").splitlines()]


def make_token(folder, count, pin):
    """A SoftHSM2 token with `count` end-entity certificates issued by one CA, each with a name,
    an organisation and an e-mail address, under the ids "signer01\\0"...; no keys, as a list
    needs none. Returns the environment that selects it."""
    tokens, work = folder / "tokens", folder / "work"
    tokens.mkdir(parents=True)
    work.mkdir()
    conf = folder / "softhsm2.conf"
    conf.write_text("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                    "slots.removable = false\n" % tokens)
    env = dict(os.environ, SOFTHSM2_CONF=str(conf))

    def run(*args):
        subprocess.run(args, env=env, cwd=work, check=True, capture_output=True, timeout=120)

    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
        "-out", "ca.pem", "-days", "3650", "-subj", "/CN=Penvault Bench CA/O=Penvault Bench")
    run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
        "-out", "signer.key")
    run("softhsm2-util", "--init-token", "--free", "--label", "Penvault Bench", "--pin", pin,
        "--so-pin", "12345678")
    for i in range(1, count + 1):
        name = "signer%02d" % i
        (work / "ext.cnf").write_text(
            "basicConstraints = critical, CA:FALSE\n"
            "keyUsage = critical, digitalSignature, nonRepudiation\n"
            "subjectAltName = email:%s@bench.example\n" % name)
        run("openssl", "req", "-new", "-key", "signer.key", "-out", name + ".csr",
            "-subj", "/CN=Bench Signer %02d/O=Penvault Bench Branch %02d" % (i, i))
        run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-set_serial", str(3000 + i), "-days", "730", "-sha256", "-extfile", "ext.cnf",
            "-outform", "DER", "-out", name + ".der")
        run("pkcs11-tool", "--module", SOFTHSM_MODULE, "--token-label", "Penvault Bench",
            "--login", "--pin", pin, "--write-object", name + ".der", "--type", "cert",
            "--id", name.encode().hex() + "00", "--label", name)
    shutil.rmtree(work)
    return {"SOFTHSM2_CONF": str(conf)}


class Bench:
    def __init__(self, args, cores, many):
        """`cores`: the processors this pass and every program it starts run on; None for all.
        `many`: the environment that selects the token of many certificates."""
        if cores is not None:
            os.sched_setaffinity(0, cores)
        self.cores = sorted(os.sched_getaffinity(0))
        self.pinned = cores is not None
        self.build = pathlib.Path(args.build).resolve()
        self.bin = self.build / "bin"
        self.token = pathlib.Path(args.token).resolve()
        self.quick = args.quick
        self.description = json.loads((self.token / "token.json").read_text())
        self.pin = self.description["pin"]
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="pv-bench-"))
        self.work = self.scratch / "work"
        self.work.mkdir()
        (self.work / "PVHostSettings.json").write_text(
            json.dumps({"AppLogLevel": 2, "TokenDriverFullPath": SOFTHSM_MODULE}))
        shutil.copy(REPO / "assets" / "PVLogo.png", self.work / "PVLogo.png")
        self.desktop = pvhost.Desktop()
        self.env = self.desktop.env({"SOFTHSM2_CONF": str(self.token / "softhsm2.conf")})
        self.python = shutil.which("python3") or sys.executable
        self.host = [str(self.bin / "PVSignerExtHost")]
        self.echo = [str(self.bin / "pvbench_echo_host")]
        self.python_host = [self.python, str(REPO / "bench" / "echo_host.py")]
        self.wx_floor = [str(self.bin / "pvbench_wx_floor")]
        self.list_floor = self.wx_floor + ["--list", SOFTHSM_MODULE]
        self.many = many
        self.watcher = Watcher(str(self.bin / "pvbench_xwatch"), self.desktop.env())
        self.results = {}

    def close(self):
        self.watcher.close()
        self.desktop.close()
        shutil.rmtree(self.scratch, ignore_errors=True)
        os.sched_setaffinity(0, range(os.cpu_count()))

    def reps(self, full, quick):
        return quick if self.quick else full

    def clients(self, options, commands):
        """Runs one pvbench_client on the commands, taken in turn; a report per command."""
        args = [str(self.bin / "pvbench_client")] + options
        for command in commands:
            args += ["--"] + command
        result = subprocess.run(args, cwd=self.work, env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=600)
        if result.returncode != 0:
            raise RuntimeError("pvbench_client on %s failed: %s"
                               % (commands, result.stderr.decode()))
        return [json.loads(line) for line in result.stdout.decode("utf-8", "replace").splitlines()]

    def client(self, command, requests=1, frame_bytes=None, rss=False, ping_first=False,
               shape=None):
        """Runs pvbench_client on `command`; with `rss`, under /usr/bin/time -v, and adds the
        peak resident set in bytes."""
        args = ["--requests", str(requests)]
        if frame_bytes is not None:
            args += ["--frame-bytes", str(frame_bytes)]
        if shape is not None:
            args += ["--shape", shape]
        if ping_first:
            args.append("--ping-first")
        report = self.scratch / "time.txt"
        if rss:
            command = ["/usr/bin/time", "-v", "-o", str(report)] + command
        run = self.clients(args, [command])[0]
        if rss:
            for line in report.read_text().splitlines():
                if "Maximum resident set size" in line:
                    run["peak_rss"] = int(line.split(":")[1]) * 1024
        return run

    # -- in-process pieces ---------------------------------------------------------------

    def core(self):
        say("Google Benchmark: in-process pieces of the core")
        reps = self.reps(10, 2)
        out = self.scratch / "core.json"
        run = subprocess.run(
            [str(self.bin / "pvbench_core"), "--benchmark_repetitions=%d" % reps,
             "--benchmark_min_time=%s" % ("0.05" if self.quick else "0.2"),
             # Repetitions of all the benchmarks in a random order: a slow spell of the machine
             # then spreads over all of them instead of landing on one.
             "--benchmark_enable_random_interleaving=true",
             "--benchmark_out=%s" % out, "--benchmark_out_format=json"],
            cwd=self.work, env=dict(os.environ, PV_BENCH_TOKEN=str(self.token)),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=1200)
        if run.returncode != 0:
            raise RuntimeError("pvbench_core failed: " + run.stderr)
        runs = {}
        for entry in json.loads(out.read_text())["benchmarks"]:
            if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
                if entry.get("error_occurred"):
                    raise RuntimeError("%s: %s" % (entry["name"], entry.get("error_message")))
                continue
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[entry["time_unit"]]
            runs.setdefault(entry["run_name"], []).append(entry["real_time"] * scale)
        self.results["core"] = {name: Spread(times) for name, times in runs.items()}

    # -- the warm host: a window shown, a signature made ---------------------------------

    def select_request(self):
        return {"action": "GetSelCertFromToken", "origin": ORIGIN, "nonce": "cert"}

    def warm_up(self, host, pid):
        """What a browser's host has done before its warm requests: the selection window
        answered as a person answers it, and one PdfSignFromToken whose PIN dialog is answered
        likewise. `host` sends requests and reads answers; returns the signer's record."""
        window = self.watcher.find(pid, pvhost.MAIN_WINDOW)
        record = None
        for moves in range(4):
            self.watcher.watch(window, SELECTED_BACKGROUND)
            host.send(self.select_request())
            # Keys count once the cards are there.
            self.watcher.event("cards")
            self.desktop.key(window, *(["Down"] * moves), "Return")
            answer = host.answer(timeout=60)
            if answer["status_cd"] != 1:
                raise RuntimeError("GetSelCertFromToken failed: " + answer["result"])
            record = json.loads(answer["result"])
            if record["CKA_ID"] == KEY_ID:
                break
        else:
            raise RuntimeError("the signer's certificate was not offered")
        helper = threading.Thread(target=self.enter_pin)
        helper.start()
        host.send(self.pdf_request(record))
        answer = host.answer(timeout=60)
        helper.join()
        if answer["status_cd"] != 1:
            raise RuntimeError("the first PdfSignFromToken failed: " + answer["result"])
        return record

    def enter_pin(self):
        dialog = self.desktop.wait_for_window(pvhost.PIN_DIALOG_TITLE)
        time.sleep(0.3)
        self.desktop.type_text(dialog, self.pin)
        self.desktop.key(dialog, "Return")

    DOCUMENT = b"%PDF-1.7\n% a benchmark document\n%%EOF\n"

    def pdf_request(self, record):
        digest = base64.b64encode(hashlib.sha256(self.DOCUMENT).digest()).decode()
        return {"action": "PdfSignFromToken", "hash": digest,
                "certThumbPrint": record["CertThumbPrint"], "hashAlgorithm": "SHA256",
                "origin": ORIGIN, "nonce": "pdf"}

    def check_pdf_signature(self, answer):
        """The timed answers are real signatures: openssl verifies one against the demo CA."""
        p7s, pdf = self.scratch / "bench.p7s", self.scratch / "bench.pdf"
        p7s.write_bytes(base64.b64decode(answer["result"]))
        pdf.write_bytes(self.DOCUMENT)
        ca = self.token / "certs" / "ca.pem"
        result = subprocess.run(["openssl", "cms", "-verify", "-inform", "DER", "-in", str(p7s),
                                 "-binary", "-content", str(pdf), "-CAfile", str(ca),
                                 "-out", os.devnull], capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError("openssl does not verify the host's PDF signature: " + result.stderr)

    # -- P1: warm PDF signature ----------------------------------------------------------

    def p1(self):
        say("P1: warm PdfSignFromToken through the host, against the token's own cost and an echo")
        rounds, per_round = self.reps(12, 3), self.reps(40, 5)
        host = Peer(self.host, self.work, self.env)
        floor = subprocess.Popen([str(self.bin / "pvbench_p11_floor"), SOFTHSM_MODULE, self.pin,
                                  KEY_ID],
                                 env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        echo = Peer(self.echo, self.work, self.env)
        try:
            record = self.warm_up(host, host.process.pid)
            request = self.pdf_request(record)
            ping = {"action": "Ping", "text": "x", "origin": ORIGIN}
            answer, _ = host.round_trip(request)
            self.check_pdf_signature(answer)
            echo.round_trip(ping)
            host_all, token_all, echo_all, ratios = [], [], [], []
            # One sample of each in turn: the machine's state (a busy neighbour on the core, a
            # deeper sleep while waiting) changes from one moment to the next, and so lands on
            # the host and on its floor alike.
            for _ in range(rounds):
                host_times, token_times, echo_times = [], [], []
                for _ in range(per_round):
                    answer, elapsed = host.round_trip(request)
                    if answer["status_cd"] != 1:
                        raise RuntimeError("PdfSignFromToken failed: " + answer["result"])
                    host_times.append(elapsed)
                    floor.stdin.write("1\n")
                    floor.stdin.flush()
                    token_times.append(int(floor.stdout.readline()))
                    echo_times.append(echo.round_trip(ping)[1])
                host_all += host_times
                token_all += token_times
                echo_all += echo_times
                ratios.append(statistics.median(host_times) /
                              (statistics.median(token_times) + statistics.median(echo_times)))
        finally:
            host.close()
            echo.close()
            floor.stdin.close()
            floor.wait(timeout=30)
        host_s, token_s, echo_s = Spread(host_all), Spread(token_all), Spread(echo_all)
        overall = host_s.median / (token_s.median + echo_s.median)
        self.results["p1"] = {"host": host_s, "token": token_s, "echo": echo_s,
                              "ratios": Spread(ratios), "ratio": overall, "ok": overall <= 1.10}

    # -- P2: start-up to the first answer ------------------------------------------------

    def p2(self):
        say("P2: start-up to the first answer, host against a minimal wx program")
        pairs = self.reps(60, 2)
        # The list floor starts as the host does: its module loaded and its window hidden in
        # step with the window manager before it answers; what it adds to the minimal program
        # is the part of the start-up that the host keeps on purpose.
        programs = [("host", self.host), ("floor", self.wx_floor), ("handshake", self.list_floor)]
        for _, command in programs:
            self.client(command)
        times = {name: [] for name, _ in programs}
        ratios, handshake_ratios = [], []
        for i in range(pairs):
            # A rotating order keeps a slow spell from landing on one side only.
            for name, command in programs[i % 3:] + programs[:i % 3]:
                run = self.client(command)
                if not run["answer"].startswith('{"status_cd":0,"result":"PVHost Error: echo: x"'):
                    raise RuntimeError("%s answered %s" % (command[0], run["answer"]))
                times[name].append(run["first_answer_ns"])
            ratios.append(times["host"][-1] / times["floor"][-1])
            handshake_ratios.append(times["host"][-1] / times["handshake"][-1])
        spreads = {name: Spread(samples) for name, samples in times.items()}
        overall = spreads["host"].median / spreads["floor"].median
        self.results["p2"] = {"host": spreads["host"], "floor": spreads["floor"],
                              "handshake": spreads["handshake"], "ratios": Spread(ratios),
                              "handshake_ratios": Spread(handshake_ratios),
                              "handshake_ratio": spreads["host"].median /
                              spreads["handshake"].median,
                              "ratio": overall, "ok": overall <= 1.15}

    # -- P3: large and oversize frames ---------------------------------------------------

    def p3(self):
        say("P3: 16 MiB, 64 MiB and oversize request frames")
        reps = self.reps(5, 1)
        # The first start on a fresh X server costs the host tens of MiB more than every later
        # one; it is left out.
        self.client(self.host)
        base = [self.client(self.host, rss=True, ping_first=True)["peak_rss"] for _ in range(reps)]
        # What the GUI toolkit alone holds: the wx floor answering one small Ping.
        toolkit = [self.client(self.wx_floor, rss=True)["peak_rss"] for _ in range(reps)]
        results = {"base": Spread(base), "toolkit": Spread(toolkit), "sizes": {}}
        for size in (16 * MIB, 64 * MIB):
            host_times, host_rss, py_times, py_rss = [], [], [], []
            for i in range(reps):
                order = [(self.host, host_times, host_rss), (self.python_host, py_times, py_rss)]
                if i % 2:
                    order.reverse()
                for command, times, rss in order:
                    run = self.client(command, frame_bytes=size, rss=True, ping_first=True)
                    if "Response of" not in run["answer"]:
                        raise RuntimeError("%s answered %s" % (command[-1], run["answer"]))
                    times.append(run["round_trip_ns"][0])
                    rss.append(run["peak_rss"])
            host_t, py_t = Spread(host_times), Spread(py_times)
            results["sizes"][size] = {
                "host_time": host_t, "host_rss": Spread(host_rss), "python_time": py_t,
                "python_rss": Spread(py_rss),
                "growth": Spread([r - results["base"].median for r in host_rss]),
                "time_ratio": host_t.median / py_t.median}
        over_rss, over_times = [], []
        for _ in range(reps):
            run = self.client(self.host, frame_bytes=OVERSIZE_BYTES, rss=True, ping_first=True)
            if "exceeds the limit of" not in run["answer"]:
                raise RuntimeError("the host answered an oversize frame with " + run["answer"])
            over_rss.append(run["peak_rss"])
            over_times.append(run["round_trip_ns"][0])
        results["oversize"] = {"rss": Spread(over_rss), "time": Spread(over_times),
                               "growth": Spread([r - results["base"].median for r in over_rss])}
        # The host alone: the Python host's reader recurses into nested arrays and fails on them.
        results["shapes"] = {}
        for shape, _ in SHAPES:
            rss, times = [], []
            for _ in range(reps):
                run = self.client(self.host, frame_bytes=MAX_REQUEST_BYTES, rss=True,
                                  ping_first=True, shape=shape)
                if '"nonce":"shape"' not in run["answer"] or "echo: " not in run["answer"]:
                    raise RuntimeError("the host answered 64 MiB of %s with %s"
                                       % (shape, run["answer"]))
                rss.append(run["peak_rss"])
                times.append(run["round_trip_ns"][0])
            results["shapes"][shape] = {
                "rss": Spread(rss), "time": Spread(times),
                "growth": Spread([r - results["base"].median for r in rss])}
        self.results["p3"] = results

    # -- P4: small-frame echo round trips ------------------------------------------------

    def p4(self):
        say("P4: small-frame round trips in one process, the host warm")
        runs, requests, warm = self.reps(6, 2), self.reps(5000, 500), self.reps(200, 50)
        names = ["host", "echo", "python"]
        commands = {"host": self.host, "echo": self.echo, "python": self.python_host}
        times = {name: [] for name in names}
        per_run = {name: [] for name in names}
        for i in range(runs):
            # One client takes the three in turn, request by request; the order rotates.
            order = names[i % 3:] + names[:i % 3]
            args = [str(self.bin / "pvbench_client"), "--requests", str(requests),
                    "--ping-first", "--origin", ORIGIN, "--relay"]
            for name in order:
                args += ["--"] + commands[name]
            relay = Relay(args, self.work, self.env)
            relay.index = order.index("host")
            self.warm_up(relay, relay.pids[relay.index])
            for name, run in zip(order, relay.finish()):
                if "echo: x" not in run["answer"]:
                    raise RuntimeError("%s answered %s" % (name, run["answer"]))
                samples = run["round_trip_ns"][warm:]
                times[name] += samples
                per_run[name].append(statistics.median(samples))
        spreads = {name: Spread(samples) for name, samples in times.items()}
        run_ratios = [h / e for h, e in zip(per_run["host"], per_run["echo"])]
        echo_ratio = spreads["host"].median / spreads["echo"].median
        python_ratio = spreads["host"].median / spreads["python"].median
        self.results["p4"] = {"spreads": spreads, "run_medians": per_run,
                              "run_ratios": Spread(run_ratios), "echo_ratio": echo_ratio,
                              "python_ratio": python_ratio,
                              "ok": echo_ratio <= 1.5 and python_ratio < 1.0,
                              "requests": requests - warm, "runs": runs}

    # -- P7a: the request to the cards on the screen -------------------------------------

    def select_when_ready(self, peer):
        """Once the program has answered a Ping (started, module loaded, window hidden), its
        window watched and GetSelCertFromToken sent: the window and the monotonic nanoseconds
        just before the sending."""
        peer.round_trip(PING)
        window = self.watcher.find(peer.process.pid, pvhost.MAIN_WINDOW)
        self.watcher.watch(window, SELECTED_BACKGROUND)
        sent = time.monotonic_ns()
        peer.send(self.select_request())
        return window, sent

    def list_sample(self, command, env, cancel):
        """One program started, ready, then sent GetSelCertFromToken: the nanoseconds to the
        window shown and to the cards drawn; then, while it waits for a choice, pings and one
        repaint; with `cancel`, Escape and the time to the answer."""
        peer = Peer(command, self.work, env)
        try:
            window, sent = self.select_when_ready(peer)
            sample = {"cards": self.watcher.event("cards")["t"] - sent,
                      "shown": self.watcher.event("mapped")["t"] - sent}
            # One after the other: the watcher's pictures of the window while it repaints would
            # hold up the X server's answers to the pings.
            self.watcher.pings(window, CHOICE_PING_PERIOD_MS, CHOICE_PINGS)
            sample["pings"] = self.watcher.event("pings")["rtt_ns"]
            sample["repaint"] = self.watcher.repaint(window)
            if cancel:
                self.desktop.activate(window)
                pressed = self.watcher.key("Escape")
                answer = peer.answer()
                sample["cancel"] = time.monotonic_ns() - pressed
                if CANCELLED not in answer["result"]:
                    raise RuntimeError("Escape was answered with " + answer["result"])
            return sample
        finally:
            peer.close()

    def p7a(self):
        say("P7a: GetSelCertFromToken sent to the cards drawn, host against a wx floor")
        pairs = self.reps(20, 2)
        tokens = {3: self.env, MANY_CERTIFICATES: self.desktop.env(self.many)}
        results = {}
        for count, env in tokens.items():
            samples = {"host": [], "floor": []}
            ratios = []
            for i in range(pairs):
                order = [("host", self.host), ("floor", self.list_floor)]
                if i % 2:
                    order.reverse()
                for name, command in order:
                    samples[name].append(self.list_sample(command, env, name == "host"))
                ratios.append(samples["host"][-1]["cards"] / samples["floor"][-1]["cards"])
            figures = {}
            for name, runs in samples.items():
                figures[name] = {key: Spread([run[key] for run in runs])
                                 for key in ("cards", "shown")}
            ratio = figures["host"]["cards"].median / figures["floor"]["cards"].median
            results[count] = {"figures": figures, "ratios": Spread(ratios), "ratio": ratio,
                              "ok": ratio <= 1.2, "samples": samples}
        # While the window waits for a choice, whatever the number of cards.
        waiting = {}
        for name in ("host", "floor"):
            runs = [run for count in results for run in results[count]["samples"][name]]
            waiting[name] = {"pings": ping_figures([rtt for run in runs for rtt in run["pings"]]),
                             "repaint": ping_figures([run["repaint"] for run in runs])}
        host_runs = [run for count in results for run in results[count]["samples"]["host"]]
        waiting["cancel"] = Spread([run["cancel"] for run in host_runs])
        self.results["p7a"] = results
        self.results["waiting"] = waiting

    # -- P7b: a module that takes seconds to start ---------------------------------------

    def p7b(self):
        say("P7b: a module that takes %d ms in C_Initialize" % SLOW_INITIALIZE_MS)
        reps = self.reps(5, 1)
        work = self.scratch / "slow"
        work.mkdir()
        (work / "PVHostSettings.json").write_text(json.dumps(
            {"AppLogLevel": 2, "TokenDriverFullPath": str(self.build / "lib" / "libpvmockp11.so")}))
        shutil.copy(REPO / "assets" / "PVLogo.png", work / "PVLogo.png")
        config = work / "pvmock.json"
        config.write_text(json.dumps({
            "slots": [{"id": 1, "pin": "1234", "objects": []}],
            "delays": [{"fn": "C_Initialize", "ms": SLOW_INITIALIZE_MS}]}))
        env = self.desktop.env({"PVMOCK_CONFIG": str(config)})
        runs = []
        for _ in range(reps):
            runs.append(self.slow_module_sample(work, env))
        self.results["p7b"] = {
            "shown": Spread([run["shown"] for run in runs]),
            "pings": ping_figures([rtt for run in runs for rtt in run["pings"]]),
            "repaint": ping_figures([ns for run in runs for ns in run["repaints"]]),
            "cancel": Spread([run["cancel"] for run in runs]),
            "pressed": Spread([run["pressed"] for run in runs]),
            "in_time": all(run["in_time"] for run in runs),
            "exit": Spread([run["exit"] for run in runs]), "runs": reps}

    def slow_module_sample(self, work, env):
        """While the module is in C_Initialize: pings all along, repaints one after another,
        then Escape and the time to the answer, then the end of input and the time to the
        host's exit."""
        peer = Peer(self.host, work, env)
        try:
            window, sent = self.select_when_ready(peer)
            sample = {"shown": self.watcher.event("mapped")["t"] - sent}
            # The keyboard's focus, for the Escape later; the window redraws as it takes it.
            self.desktop.activate(window)
            time.sleep(0.1)
            # Pings first, then repaints, each phase on its own: the watcher's pictures of the
            # window while it repaints would hold up the X server's answers to the pings.
            pings_end = sent + SLOW_PINGS_UNTIL_MS * 1000000
            count = max(10, (pings_end - time.monotonic_ns()) // (SLOW_PING_PERIOD_MS * 1000000))
            self.watcher.pings(window, SLOW_PING_PERIOD_MS, count)
            sample["pings"] = self.watcher.event("pings")["rtt_ns"]
            sample["repaints"] = []
            while time.monotonic_ns() < sent + SLOW_REPAINTS_UNTIL_MS * 1000000:
                sample["repaints"].append(self.watcher.repaint(window))
                time.sleep(0.05)
            pressed = self.watcher.key("Escape")
            answer = peer.answer()
            answered = time.monotonic_ns()
            if CANCELLED not in answer["result"]:
                raise RuntimeError("Escape was answered with " + answer["result"])
            sample["pressed"] = pressed - sent
            sample["cancel"] = answered - pressed
            # The module's C_Initialize starts after the request and lasts its delay: an answer
            # before then did not wait for it.
            sample["in_time"] = answered - sent < SLOW_INITIALIZE_MS * 1000000
            closed = time.monotonic_ns()
            peer.process.stdin.close()
            peer.process.wait(timeout=pvhost.EXIT_TIMEOUT)
            sample["exit"] = time.monotonic_ns() - closed
            return sample
        finally:
            peer.close()


# -- the report ------------------------------------------------------------------------------

def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    memory = "unknown"
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal"):
                memory = "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
    return {"nproc": os.cpu_count(), "model": model, "memory": memory,
            "kernel": platform.release(), "load": os.getloadavg()}


def pass_name(bench):
    if bench.pinned:
        return "%d cores (taskset -c %s)" % (len(bench.cores), ",".join(map(str, bench.cores)))
    return "all %d cores" % len(bench.cores)


def waits(figures):
    """A wait's figures: the spread of those that came, and how many never did."""
    text = ms(figures["spread"]) if figures["spread"] else "none answered"
    if figures["lost"]:
        text += ", %d of %d never" % (figures["lost"], figures["n"])
    return text


def goals(bench):
    """Every goal of one pass: (goal, measured, floor, ratio, met); met is None where the row
    only shows a figure beside the goals."""
    r = bench.results
    core = r["core"]
    rows = []
    p1 = r["p1"]
    rows.append(("P1 warm PdfSignFromToken ≤ 1.10 × (token search+sign + echo round trip)",
                 ms(p1["host"]), "%s + %s" % (ms(p1["token"]), ms(p1["echo"])),
                 "%.3f (per round %s)" % (p1["ratio"], ratio(p1["ratios"])), p1["ok"]))
    p2 = r["p2"]
    rows.append(("P2 start-up to first answer ≤ 1.15 × minimal wx program", ms(p2["host"]),
                 ms(p2["floor"]), "%.3f (per pair %s)" % (p2["ratio"], ratio(p2["ratios"])),
                 p2["ok"]))
    rows.append(("P2 beside a wx program that starts as the host does (module loaded, window "
                 "hidden in step with the window manager)", ms(p2["host"]), ms(p2["handshake"]),
                 "%.3f (per triple %s)" % (p2["handshake_ratio"], ratio(p2["handshake_ratios"])),
                 None))
    p3 = r["p3"]
    for size, s in p3["sizes"].items():
        growth_ratio = s["growth"].median / size
        peak_ratio = s["host_rss"].median / size
        rows.append(("P3 %d MiB frame: peak RSS ≤ 3 × body" % (size // MIB),
                     s["host_rss"].text("MiB", MIB, 1), "body %d MiB" % (size // MIB),
                     "%.2f" % peak_ratio, peak_ratio <= 3.0))
        rows.append(("P3 %d MiB frame: the wx floor's own peak RSS (one small Ping)"
                     % (size // MIB), p3["toolkit"].text("MiB", MIB, 1),
                     "body %d MiB" % (size // MIB), "%.2f" % (p3["toolkit"].median / size), None))
        rows.append(("P3 %d MiB frame: peak RSS above the base ≤ 2 × body" % (size // MIB),
                     "+%.1f MiB (max +%.1f)" % (s["growth"].median / MIB, s["growth"].max / MIB),
                     "base %s" % p3["base"].text("MiB", MIB, 1), "%.2f" % growth_ratio,
                     growth_ratio <= 2.0))
        rows.append(("P3 %d MiB frame: time ≤ Python host" % (size // MIB), ms(s["host_time"]),
                     ms(s["python_time"]), "%.3f" % s["time_ratio"], s["time_ratio"] <= 1.0))
    over = p3["oversize"]
    rows.append(("P3 oversize frame (%d MiB announced): peak RSS ≤ base + %d MiB"
                 % (OVERSIZE_BYTES // MIB, SMALL_BUFFER_BYTES // MIB),
                 over["rss"].text("MiB", MIB, 1), "base %s" % p3["base"].text("MiB", MIB, 1),
                 "%+.2f MiB (max %+.2f)" % (over["growth"].median / MIB, over["growth"].max / MIB),
                 over["growth"].max <= SMALL_BUFFER_BYTES))
    for shape, _ in SHAPES:
        s = p3["shapes"][shape]
        growth_ratio = s["growth"].median / MAX_REQUEST_BYTES
        rows.append(("P3 64 MiB of %s in a member no action reads: peak RSS above the base ≤ 2 × body"
                     % shape, "+%.1f MiB (max +%.1f)" % (s["growth"].median / MIB, s["growth"].max / MIB),
                     "base %s" % p3["base"].text("MiB", MIB, 1), "%.2f" % growth_ratio,
                     growth_ratio <= 2.0))
    members = {n: core["BM_ReadManyMembers/%d" % n] for n in (40000, 80000)}
    linear = members[80000].median / members[40000].median
    rows.append(("Reading a request of 80,000 members ≈ 2 × one of 40,000 (1 MiB), both served: "
                 "linear, within 1.6 to 2.5", ms(members[80000]), ms(members[40000]), "%.2f" % linear,
                 1.6 <= linear <= 2.5))
    p4 = r["p4"]
    sp = p4["spreads"]
    rows.append(("P4 warm small-frame round trip ≤ 1.5 × C++ echo host", us(sp["host"]),
                 us(sp["echo"]), "%.3f (per run %s)" % (p4["echo_ratio"], ratio(p4["run_ratios"])),
                 p4["echo_ratio"] <= 1.5))
    rows.append(("P4 warm small-frame round trip < Python host", us(sp["host"]), us(sp["python"]),
                 "%.3f" % p4["python_ratio"], p4["python_ratio"] < 1.0))
    for count, p7 in r["p7a"].items():
        rows.append(("P7a GetSelCertFromToken sent → cards drawn, %d certificates ≤ 1.2 × wx floor"
                     % count, ms(p7["figures"]["host"]["cards"]),
                     ms(p7["figures"]["floor"]["cards"]),
                     "%.3f (per pair %s)" % (p7["ratio"], ratio(p7["ratios"])), p7["ok"]))
    p7b = r["p7b"]
    rows.append(("P7b module %d s in C_Initialize: every ping answered within %d ms"
                 % (SLOW_INITIALIZE_MS // 1000, PING_LIMIT_MS), waits(p7b["pings"]),
                 "idle wx floor %s" % waits(r["waiting"]["floor"]["pings"]),
                 "max %.1f ms" % max_ms(p7b["pings"]), within(p7b["pings"], PING_LIMIT_MS)))
    rows.append(("P7b module %d s in C_Initialize: repaints after being uncovered, within %d ms"
                 % (SLOW_INITIALIZE_MS // 1000, PING_LIMIT_MS), waits(p7b["repaint"]),
                 "idle wx floor %s" % waits(r["waiting"]["floor"]["repaint"]),
                 "max %.1f ms" % max_ms(p7b["repaint"]), within(p7b["repaint"], PING_LIMIT_MS)))
    rows.append(("P7b module %d s in C_Initialize: Cancel answered at once (≤ %d ms, before the "
                 "module is done)" % (SLOW_INITIALIZE_MS // 1000, PING_LIMIT_MS),
                 ms(p7b["cancel"]), "Cancel while waiting for a choice %s"
                 % ms(r["waiting"]["cancel"]), "max %.1f ms" % (p7b["cancel"].max / 1e6),
                 p7b["in_time"] and p7b["cancel"].max <= PING_LIMIT_MS * 1e6))
    host_wait = r["waiting"]["host"]["pings"]
    rows.append(("Ping round trip while the window waits for a choice, every one ≤ %d ms"
                 % PING_LIMIT_MS, waits(host_wait),
                 "idle wx floor %s" % waits(r["waiting"]["floor"]["pings"]),
                 "max %.1f ms, 99th percentile %.1f ms" % (max_ms(host_wait),
                                                           host_wait["p99"] / 1e6),
                 within(host_wait, PING_LIMIT_MS)))
    return rows


def max_ms(figures):
    return figures["spread"].max / 1e6 if figures["spread"] else float("inf")


def within(figures, limit_ms):
    return figures["lost"] == 0 and max_ms(figures) <= limit_ms


def ping_figures(values):
    """Waits of which some may never have ended (None)."""
    answered = sorted(v for v in values if v is not None)
    p99 = answered[min(len(answered) - 1, int(0.99 * len(answered)))] if answered else 0
    return {"spread": Spread(answered) if answered else None, "n": len(values),
            "lost": len(values) - len(answered), "p99": p99}


def write_summary(passes, add):
    add("## Goals")
    add("")
    add("Each pass's ratio (or largest wait) and whether it meets the goal; the sections below "
        "give every figure beside its floor.")
    add("")
    add("| goal | " + " | ".join(pass_name(bench) for bench in passes) + " |")
    add("| --- |" + " --- |" * len(passes))
    tables = [goals(bench) for bench in passes]
    for i, row in enumerate(tables[0]):
        cells = []
        for table in tables:
            _, _, _, figure, met = table[i]
            cells.append(figure.split(" (")[0] + ("" if met is None else " " + verdict(met)))
        add("| %s | %s |" % (row[0], " | ".join(cells)))
    add("")


def write_pass(bench, add):
    r = bench.results
    core = r["core"]
    add("## %s" % pass_name(bench).capitalize())
    add("")
    add("| goal | measured | floor | ratio | result |")
    add("| --- | --- | --- | --- | --- |")
    for name, measured, floor, figure, met in goals(bench):
        add("| %s | %s | %s | %s | %s |" % (name, measured, floor, figure,
                                            "—" if met is None else verdict(met)))
    add("")

    p1 = r["p1"]
    add("### P1: warm PDF signature")
    add("")
    add("The host under a private Xvfb with openbox, on the SoftHSM2 demo token, made warm as a "
        "browser keeps it: one GetSelCertFromToken whose window is answered with the keyboard "
        "once its cards are drawn, one PdfSignFromToken whose PIN dialog is answered likewise, "
        "then the timed PdfSignFromToken requests, each with the page's origin as the extension "
        "adds it (openssl verifies one of the answers against the demo CA). Samples are taken "
        "in turn, one of each: the client times a host round trip, then `pvbench_p11_floor` "
        "times the token's own work in-process (C_FindObjectsInit, C_FindObjects, "
        "C_FindObjectsFinal with the host's 4-attribute template, C_SignInit and C_Sign with "
        "CKM_SHA256_RSA_PKCS over 77 bytes), then the same client times a "
        "{\"action\":\"Ping\",\"text\":\"x\",\"origin\":…} round trip of `pvbench_echo_host`. "
        "The per-round ratios are over rounds of %d such triples." % bench.reps(40, 5))
    add("")
    add("| what | time |")
    add("| --- | --- |")
    add("| host round trip | %s |" % ms(p1["host"]))
    add("| (a) token search + sign | %s |" % ms(p1["token"]))
    add("| (b) echo host round trip | %s |" % ms(p1["echo"]))
    add("| host / (a + b), per round | %s |" % ratio(p1["ratios"]))
    add("")
    add("GSTReturnSign, building and signing only (not the user): measured in-process with Google "
        "Benchmark on the same SoftHSM token through `TokenSigner::GenCMSSign`, logged in; the "
        "token's own share is the key search and `TokenSignData` over the same text, and "
        "`SignedDataBuilder::CmsWithContent` alone is the DER building (see the last table).")
    add("")
    add("| text | GenCMSSign | token search + sign of the text | DER building | "
        "GenCMSSign / token |")
    add("| --- | --- | --- | --- | --- |")
    for size, name in ((100 << 10, "100 KiB"), (700 << 10, "700 KiB")):
        cms = core["BM_GenCMSSign/%d" % size]
        token = core["BM_TokenSignText/%d" % size]
        der = core["BM_CmsWithContent/%d" % size]
        add("| %s | %s | %s | %s | %.2f |"
            % (name, ms(cms), ms(token), ms(der), cms.median / token.median))
    add("")

    p2 = r["p2"]
    add("### P2: start-up to the first answer")
    add("")
    add("`pvbench_client` starts the program with pipes, writes "
        "{\"action\":\"Ping\",\"text\":\"x\"} at once and times from just before the start "
        "to the end of the answer; host, `pvbench_wx_floor` and `pvbench_wx_floor --list` take "
        "turns in a rotating order, on the same private Xvfb with openbox, in the same working "
        "folder (settings naming the SoftHSM module, logo). The last starts as the host does: "
        "the module loaded, the window shown frozen and hidden only once the window manager has "
        "taken it in and let it go, which the minimal program does not wait for.")
    add("")
    add("| program | first answer |")
    add("| --- | --- |")
    add("| host | %s |" % ms(p2["host"]))
    add("| minimal wx program | %s |" % ms(p2["floor"]))
    add("| wx program with the host's start-up | %s |" % ms(p2["handshake"]))
    add("| host / minimal wx program, per triple | %s |" % ratio(p2["ratios"]))
    add("| host / wx program with the host's start-up, per triple | %s |"
        % ratio(p2["handshake_ratios"]))
    add("")

    p3 = r["p3"]
    over = p3["oversize"]
    add("### P3: large and oversize request frames")
    add("")
    add("One frame per process, {\"action\":\"Ping\",\"text\":\"xxx…\"} padded to exactly the "
        "size, under `/usr/bin/time -v` (peak RSS); the time is from the first byte sent to the "
        "last byte of the answer (both hosts answer with the failure text for a response over "
        "1 MiB); each host gets one small Ping first, so that its start-up is not in the time. "
        "The base is the host's peak RSS for that small Ping alone; the growth is the peak minus "
        "the base's median. The minimal wx program (`pvbench_wx_floor`, the same window) holds "
        "%s for one small Ping: the GUI toolkit alone is %.1f × a 16 MiB body, so no host with "
        "this window that holds a 16 MiB body even once can stay under 3 × it; there only the "
        "growth can." % (p3["toolkit"].text("MiB", MIB, 1), p3["toolkit"].median / (16 * MIB)))
    add("")
    add("| frame | host time | Python time | host peak RSS | growth / body | Python peak RSS |")
    add("| --- | --- | --- | --- | --- | --- |")
    add("| base (small Ping) | | | %s | | |" % p3["base"].text("MiB", MIB, 1))
    add("| wx floor (small Ping) | | | %s | | |" % p3["toolkit"].text("MiB", MIB, 1))
    for size, s in p3["sizes"].items():
        add("| %d MiB | %s | %s | %s | %s | %s |"
            % (size // MIB, ms(s["host_time"]), ms(s["python_time"]),
               s["host_rss"].text("MiB", MIB, 1),
               Spread([g / size for g in s["growth"].samples]).text("×", 1, 2),
               s["python_rss"].text("MiB", MIB, 1)))
    add("| %d MiB announced (over the limit) | %s | | %s | %s above the base | |"
        % (OVERSIZE_BYTES // MIB, ms(over["time"]), over["rss"].text("MiB", MIB, 1),
           over["growth"].text("MiB", MIB, 2)))
    add("")
    add("64 MiB frames of {\"action\":\"Ping\",\"nonce\":\"shape\",\"form\":…}, the member "
        "\"form\" holding one shape of values that no action reads, padded with blanks to exactly "
        "64 MiB, measured as above; the host answers with the echo of an empty text under the "
        "nonce.")
    add("")
    add("| 64 MiB of | host time | host peak RSS | growth / body |")
    add("| --- | --- | --- | --- |")
    for shape, description in SHAPES:
        s = p3["shapes"][shape]
        add("| %s | %s | %s | %s |"
            % (description, ms(s["time"]), s["rss"].text("MiB", MIB, 1),
               Spread([g / MAX_REQUEST_BYTES for g in s["growth"].samples]).text("×", 1, 2)))
    add("")

    p4 = r["p4"]
    sp = p4["spreads"]
    add("### P4: small-frame round trips, the host warm")
    add("")
    add("One `pvbench_client` starts the three programs; the host is made warm through it as for "
        "P1 (its selection window answered, one signature with the PIN dialog); then it sends "
        "{\"action\":\"Ping\",\"text\":\"x\",\"origin\":…} to each in turn, request by request, "
        "%d timed requests each after a warm-up, in %d runs whose order of the three rotates."
        % (p4["requests"], p4["runs"]))
    add("")
    add("| program | round trip | medians of the runs |")
    add("| --- | --- | --- |")
    for name, label in (("host", "host (under Xvfb, warm)"), ("echo", "C++ echo host"),
                        ("python", "Python host")):
        add("| %s | %s | %s |" % (label, us(sp[name]),
                                  ", ".join("%.1f" % (t / 1e3) for t in p4["run_medians"][name])))
    add("")

    add("### P7a: GetSelCertFromToken sent → cards drawn")
    add("")
    add("Each sample starts the program, waits for its answer to a Ping (start-up over, module "
        "loaded, window hidden), then sends GetSelCertFromToken and times, from just before "
        "sending, the window's first MapNotify (shown) and the first DAMAGE event of the window "
        "after which more than 1000 of its pixels have the selected card's background "
        "(#D2E4FA), which the \"Loading...\" placeholder does not have (cards drawn); "
        "`pvbench_xwatch` sees both from outside the process. The floor is `pvbench_wx_floor "
        "--list`: the same window, started as the host starts, that on the request makes the "
        "host's PKCS#11 calls on its one thread (C_Initialize, C_GetSlotList twice, "
        "C_OpenSession, the certificate search with objects taken one at a time, two "
        "C_GetAttributeValue for each), makes the same cards with the host's `PVX509Decoder`, "
        "appends them in one go, selects the first and shows the window. Host and floor "
        "alternate, sample by sample; the 40 certificates are on a second SoftHSM token.")
    add("")
    add("| certificates | host: shown | host: cards drawn | floor: shown | floor: cards drawn | "
        "host / floor, per pair |")
    add("| --- | --- | --- | --- | --- | --- |")
    for count, p7 in r["p7a"].items():
        f = p7["figures"]
        add("| %d | %s | %s | %s | %s | %s |"
            % (count, ms(f["host"]["shown"]), ms(f["host"]["cards"]), ms(f["floor"]["shown"]),
               ms(f["floor"]["cards"]), ratio(p7["ratios"])))
    add("")
    waiting = r["waiting"]
    add("### The window waiting for a choice")
    add("")
    add("After the cards of each P7a sample: %d `_NET_WM_PING` client messages, one every %d ms, "
        "sent to the window as a window manager sends them, each timed to its answer on the "
        "root window; then one repaint: the window covered by an override-redirect window and "
        "uncovered, timed from the uncovering to the DAMAGE event after which the window shows "
        "what it showed before; then (host only) the window activated, Escape pressed through "
        "XTEST and the time to the answer \"%s\"."
        % (CHOICE_PINGS, CHOICE_PING_PERIOD_MS, CANCELLED))
    add("")
    add("| what | host | wx floor |")
    add("| --- | --- | --- |")
    add("| ping round trip | %s (99th percentile %.2f ms) | %s |"
        % (waits(waiting["host"]["pings"]), waiting["host"]["pings"]["p99"] / 1e6,
           waits(waiting["floor"]["pings"])))
    add("| repaint after being uncovered | %s | %s |"
        % (waits(waiting["host"]["repaint"]), waits(waiting["floor"]["repaint"])))
    add("| Escape → answer | %s | |" % ms(waiting["cancel"]))
    add("")

    p7b = r["p7b"]
    add("### P7b: a module that takes %d ms in C_Initialize" % SLOW_INITIALIZE_MS)
    add("")
    add("The test module (`libpvmockp11.so`, `\"delays\": [{\"fn\": \"C_Initialize\", \"ms\": "
        "%d}]`), %d samples. Each starts the host, waits for its answer to a Ping, sends "
        "GetSelCertFromToken and, while the module is in C_Initialize: activates the window, "
        "sends a `_NET_WM_PING` every %d ms until %d ms after the request, then uncovers the "
        "window again and again as above until %d ms after it, then presses Escape and times "
        "the answer; then closes the host's input and times its exit, the module still in "
        "C_Initialize."
        % (SLOW_INITIALIZE_MS, p7b["runs"], SLOW_PING_PERIOD_MS, SLOW_PINGS_UNTIL_MS,
           SLOW_REPAINTS_UNTIL_MS))
    add("")
    add("| what | time |")
    add("| --- | --- |")
    add("| request → window shown | %s |" % ms(p7b["shown"]))
    add("| ping round trip | %s (99th percentile %.2f ms) |"
        % (waits(p7b["pings"]), p7b["pings"]["p99"] / 1e6))
    add("| repaint after being uncovered | %s |" % waits(p7b["repaint"]))
    add("| Escape pressed, after the request | %s |" % ms(p7b["pressed"]))
    add("| Escape → \"%s\" | %s |" % (CANCELLED, ms(p7b["cancel"])))
    add("| every answer before the module's %d ms were over | %s |"
        % (SLOW_INITIALIZE_MS, "yes" if p7b["in_time"] else "**no**"))
    add("| end of input → exit | %s |" % ms(p7b["exit"]))
    add("")

    add("### In-process pieces (Google Benchmark)")
    add("")
    add("Real time per call; the samples are the repetitions' means, the repetitions of all the "
        "benchmarks run in a random order.")
    add("")
    add("| benchmark | time |")
    add("| --- | --- |")
    for name, spread in sorted(core.items()):
        add("| `%s` | %s |" % (name, spread.text("µs", 1e3, 2)))
    add("")


def write_report(passes, path, started, finished, m, quick):
    lines = []
    add = lines.append
    add("# Benchmark results")
    add("")
    add("Produced by `scripts/bench.sh` on %s (%.0f s)%s. Every figure is min / median / max "
        "over the samples (n of them); a ratio is the host's median over the floor's median, both "
        "measured in the same run. The whole run is made twice: once on all the machine's cores "
        "and once with it and every program it starts pinned to two. bench/README.md says what "
        "each benchmark measures and why."
        % (started.strftime("%Y-%m-%d %H:%M UTC"), (finished - started).total_seconds(),
           ", **--quick: few repetitions, not for keeping**" if quick else ""))
    add("")
    add("## Machine")
    add("")
    add("- `nproc`: %d" % m["nproc"])
    add("- CPU: %s" % m["model"])
    add("- Memory: %s" % m["memory"])
    add("- Linux %s; load average at the start %.1f / %.1f / %.1f, at the end %.1f / %.1f / %.1f"
        % ((m["kernel"],) + tuple(m["load"]) + tuple(os.getloadavg())))
    add("- Python host: %s (%s)" % (passes[0].python, platform.python_version()))
    add("")
    write_summary(passes, add)
    for bench in passes:
        write_pass(bench, add)
    pathlib.Path(path).write_text("\n".join(lines))


PASSES = {"all": None, "2cores": {0, 1}}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--pass", dest="passes", action="append", choices=sorted(PASSES),
                        help="run only this pass (again for more); both by default")
    args = parser.parse_args()
    os.environ["PV_SOURCE_DIR"] = str(REPO)
    started = datetime.datetime.now(datetime.timezone.utc)
    machine_info = machine()
    passes = []
    pin = json.loads((pathlib.Path(args.token) / "token.json").read_text())["pin"]
    many_folder = pathlib.Path(tempfile.mkdtemp(prefix="pv-bench-many-"))
    say("A token of %d certificates" % MANY_CERTIFICATES)
    try:
        many = make_token(many_folder / "token", MANY_CERTIFICATES, pin)
        for name in args.passes or ["all", "2cores"]:
            say("Pass on %s" % ("all cores" if PASSES[name] is None else "cores 0,1"))
            bench = Bench(args, PASSES[name], many)
            try:
                bench.core()
                bench.p1()
                bench.p2()
                bench.p3()
                bench.p4()
                bench.p7a()
                bench.p7b()
            finally:
                bench.close()
            passes.append(bench)
    finally:
        shutil.rmtree(many_folder, ignore_errors=True)
    write_report(passes, args.out, started, datetime.datetime.now(datetime.timezone.utc),
                 machine_info, args.quick)
    say("Figures written to " + args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
