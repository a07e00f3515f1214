#!/usr/bin/env python3
"""Runs every benchmark of the host against the floors measured in the same run, and writes
the figures to a Markdown file. scripts/bench.sh builds what it needs and calls it:

    run_bench.py --build DIR --token DIR --out FILE [--quick]

--build is a build folder configured with -DPV_BUILD_BENCH=ON, --token a folder made by
scripts/make-demo-token.sh. --quick runs every benchmark with few repetitions, to check the
harness itself; its figures are not worth keeping.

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


class Bench:
    def __init__(self, args):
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
        self.results = {}

    def close(self):
        self.desktop.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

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

    # -- P1: warm PDF signature ----------------------------------------------------------

    def warm_up(self, host):
        """Answers the window for GetSelCertFromToken and the PIN dialog for the first
        PdfSignFromToken, as the person at the desktop would; returns the signer's record."""
        record = None
        for moves in range(4):
            helper = threading.Thread(target=self.choose, args=(moves,))
            helper.start()
            host.send({"action": "GetSelCertFromToken", "nonce": "cert"})
            answer = host.answer(timeout=60)
            helper.join()
            if answer["status_cd"] != 1:
                # Enter pressed while the list was still loading selects nothing; ask again.
                if answer["result"].endswith("Select Certificate Response Empty."):
                    continue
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

    def choose(self, moves_down):
        window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW)
        time.sleep(1.0)
        self.desktop.key(window, *(["Down"] * moves_down), "Return")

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
                "nonce": "pdf"}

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
            record = self.warm_up(host)
            request = self.pdf_request(record)
            ping = {"action": "Ping", "text": "x"}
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
        self.client(self.host)
        self.client(self.wx_floor)
        host_times, floor_times, ratios = [], [], []
        for i in range(pairs):
            # Alternating which goes first keeps a slow spell from landing on one side only.
            order = [(self.host, host_times), (self.wx_floor, floor_times)]
            if i % 2:
                order.reverse()
            for command, times in order:
                run = self.client(command)
                if not run["answer"].startswith('{"status_cd":0,"result":"PVHost Error: echo: x"'):
                    raise RuntimeError("%s answered %s" % (command[0], run["answer"]))
                times.append(run["first_answer_ns"])
            ratios.append(host_times[-1] / floor_times[-1])
        host_s, floor_s = Spread(host_times), Spread(floor_times)
        overall = host_s.median / floor_s.median
        self.results["p2"] = {"host": host_s, "floor": floor_s, "ratios": Spread(ratios),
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
        say("P4: small-frame round trips in one process")
        runs, requests, warm = self.reps(6, 2), self.reps(5000, 500), self.reps(200, 50)
        names = ["host", "echo", "python"]
        commands = {"host": self.host, "echo": self.echo, "python": self.python_host}
        times = {name: [] for name in names}
        per_run = {name: [] for name in names}
        for i in range(runs):
            # One client takes the three in turn, request by request; the order rotates.
            order = names[i % 3:] + names[:i % 3]
            reports = self.clients(["--requests", str(requests), "--ping-first"],
                                   [commands[name] for name in order])
            for name, run in zip(order, reports):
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


def write_report(bench, path, started, finished, m):
    r = bench.results
    core = r["core"]
    lines = []
    add = lines.append
    add("# Benchmark results")
    add("")
    add("Produced by `scripts/bench.sh` on %s (%.0f s)%s. Every figure is min / median / max "
        "over the samples (n of them); a ratio is the host's median over the floor's median, both "
        "measured in the same run. bench/README.md says what each benchmark measures and why."
        % (started.strftime("%Y-%m-%d %H:%M UTC"), (finished - started).total_seconds(),
           ", **--quick: few repetitions, not for keeping**" if bench.quick else ""))
    add("")
    add("## Machine")
    add("")
    add("- `nproc`: %d" % m["nproc"])
    add("- CPU: %s" % m["model"])
    add("- Memory: %s" % m["memory"])
    add("- Linux %s; load average at the start %.1f / %.1f / %.1f, at the end %.1f / %.1f / %.1f"
        % ((m["kernel"],) + tuple(m["load"]) + tuple(os.getloadavg())))
    add("- Python host: %s (%s)" % (bench.python, platform.python_version()))
    add("")

    add("## Goals")
    add("")
    add("| goal | measured | floor | ratio | result |")
    add("| --- | --- | --- | --- | --- |")
    p1 = r["p1"]
    add("| P1 warm PdfSignFromToken ≤ 1.10 × (token search+sign + echo round trip) | %s | "
        "%s + %s | %.3f (per round %s) | %s |"
        % (ms(p1["host"]), ms(p1["token"]), ms(p1["echo"]), p1["ratio"], ratio(p1["ratios"]),
           verdict(p1["ok"])))
    p2 = r["p2"]
    add("| P2 start-up to first answer ≤ 1.15 × minimal wx program | %s | %s | "
        "%.3f (per pair %s) | %s |"
        % (ms(p2["host"]), ms(p2["floor"]), p2["ratio"], ratio(p2["ratios"]), verdict(p2["ok"])))
    p3 = r["p3"]
    for size, s in p3["sizes"].items():
        growth_ratio = s["growth"].median / size
        peak_ratio = s["host_rss"].median / size
        add("| P3 %d MiB frame: peak RSS ≤ 3 × body | %s | body %d MiB | %.2f | %s |"
            % (size // MIB, s["host_rss"].text("MiB", MIB, 1), size // MIB, peak_ratio,
               verdict(peak_ratio <= 3.0)))
        add("| P3 %d MiB frame: the wx floor's own peak RSS (one small Ping) | %s | body %d MiB | "
            "%.2f | — |" % (size // MIB, p3["toolkit"].text("MiB", MIB, 1), size // MIB,
                            p3["toolkit"].median / size))
        add("| P3 %d MiB frame: peak RSS above the base ≤ 2 × body | +%.1f MiB (max +%.1f) | "
            "base %s | %.2f | %s |"
            % (size // MIB, s["growth"].median / MIB, s["growth"].max / MIB,
               p3["base"].text("MiB", MIB, 1), growth_ratio, verdict(growth_ratio <= 2.0)))
        add("| P3 %d MiB frame: time ≤ Python host | %s | %s | %.3f | %s |"
            % (size // MIB, ms(s["host_time"]), ms(s["python_time"]), s["time_ratio"],
               verdict(s["time_ratio"] <= 1.0)))
    over = p3["oversize"]
    add("| P3 oversize frame (%d MiB announced): peak RSS ≤ base + %d MiB | %s | base %s | "
        "%+.2f MiB (max %+.2f) | %s |"
        % (OVERSIZE_BYTES // MIB, SMALL_BUFFER_BYTES // MIB, over["rss"].text("MiB", MIB, 1),
           p3["base"].text("MiB", MIB, 1), over["growth"].median / MIB, over["growth"].max / MIB,
           verdict(over["growth"].max <= SMALL_BUFFER_BYTES)))
    for shape, _ in SHAPES:
        s = p3["shapes"][shape]
        growth_ratio = s["growth"].median / MAX_REQUEST_BYTES
        add("| P3 64 MiB of %s in a member no action reads: peak RSS above the base ≤ 2 × body | "
            "+%.1f MiB (max +%.1f) | base %s | %.2f | %s |"
            % (shape, s["growth"].median / MIB, s["growth"].max / MIB,
               p3["base"].text("MiB", MIB, 1), growth_ratio, verdict(growth_ratio <= 2.0)))
    members = {n: core["BM_ReadManyMembers/%d" % n] for n in (40000, 80000)}
    linear = members[80000].median / members[40000].median
    add("| Reading a request of 80,000 members ≈ 2 × one of 40,000 (1 MiB), both served: linear, "
        "within 1.6 to 2.5 "
        "| %s | %s | %.2f | %s |" % (ms(members[80000]), ms(members[40000]), linear,
                                      verdict(1.6 <= linear <= 2.5)))
    p4 = r["p4"]
    sp = p4["spreads"]
    add("| P4 small-frame round trip ≤ 1.5 × C++ echo host | %s | %s | %.3f (per run %s) | %s |"
        % (us(sp["host"]), us(sp["echo"]), p4["echo_ratio"], ratio(p4["run_ratios"]),
           verdict(p4["echo_ratio"] <= 1.5)))
    add("| P4 small-frame round trip < Python host | %s | %s | %.3f | %s |"
        % (us(sp["host"]), us(sp["python"]), p4["python_ratio"], verdict(p4["python_ratio"] < 1.0)))
    add("")

    add("## P1: warm PDF signature")
    add("")
    add("The host under a private Xvfb with openbox, on the SoftHSM2 demo token: one "
        "GetSelCertFromToken whose window is answered with xdotool, one PdfSignFromToken whose PIN "
        "dialog is answered likewise, then the timed PdfSignFromToken requests (openssl verifies "
        "one of the answers against the demo CA). Samples are taken in turn, one of each: the "
        "client times a host round trip, then `pvbench_p11_floor` times the token's own work "
        "in-process (C_FindObjectsInit, "
        "C_FindObjects, C_FindObjectsFinal with the host's 4-attribute template, C_SignInit and "
        "C_Sign with CKM_SHA256_RSA_PKCS over 77 bytes), then the same client times a "
        "{\"action\":\"Ping\",\"text\":\"x\"} round trip of `pvbench_echo_host`. The per-round "
        "ratios are over rounds of %d such triples." % bench.reps(40, 5))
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

    add("## P2: start-up to the first answer")
    add("")
    add("`pvbench_client` starts the program with pipes, writes "
        "{\"action\":\"Ping\",\"text\":\"x\"} at once and times from just before the start "
        "to the end of the answer; host and "
        "`pvbench_wx_floor` alternate, on the same private Xvfb with openbox, in the same working "
        "folder (settings naming the SoftHSM module, logo).")
    add("")
    add("| program | first answer |")
    add("| --- | --- |")
    add("| host | %s |" % ms(p2["host"]))
    add("| minimal wx program | %s |" % ms(p2["floor"]))
    add("| host / floor, per pair | %s |" % ratio(p2["ratios"]))
    add("")

    add("## P3: large and oversize request frames")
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

    add("## P4: small-frame round trips")
    add("")
    add("One `pvbench_client` starts the three programs and sends "
        "{\"action\":\"Ping\",\"text\":\"x\"} to each in turn, request by request, %d timed "
        "requests each after a warm-up, in %d runs "
        "whose order of the three rotates." % (p4["requests"], p4["runs"]))
    add("")
    add("| program | round trip | medians of the runs |")
    add("| --- | --- | --- |")
    for name, label in (("host", "host (under Xvfb)"), ("echo", "C++ echo host"),
                        ("python", "Python host")):
        add("| %s | %s | %s |" % (label, us(sp[name]),
                                  ", ".join("%.1f" % (t / 1e3) for t in p4["run_medians"][name])))
    add("")

    add("## In-process pieces (Google Benchmark)")
    add("")
    add("Real time per call; the samples are the repetitions' means, the repetitions of all the "
        "benchmarks run in a random order.")
    add("")
    add("| benchmark | time |")
    add("| --- | --- |")
    for name, spread in sorted(core.items()):
        add("| `%s` | %s |" % (name, spread.text("µs", 1e3, 2)))
    add("")
    pathlib.Path(path).write_text("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    os.environ["PV_SOURCE_DIR"] = str(REPO)
    started = datetime.datetime.now(datetime.timezone.utc)
    machine_info = machine()
    bench = Bench(args)
    try:
        bench.core()
        bench.p1()
        bench.p2()
        bench.p3()
        bench.p4()
    finally:
        bench.close()
    write_report(bench, args.out, started, datetime.datetime.now(datetime.timezone.utc),
                 machine_info)
    say("Figures written to " + args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
