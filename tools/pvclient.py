#!/usr/bin/env python3
"""A small native-messaging client: starts the host as a browser would, sends each request
given on the command line as one frame, and prints each framed answer.

    pvclient.py [--host PATH] [--workdir DIR] [--timeout S] REQUEST_JSON [REQUEST_JSON ...]

With --save DIR, answer i is also written to DIR/answer-i.json for scripts to check.
"""
import argparse
import json
import os
import pathlib
import select
import struct
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent


def frame(obj):
    body = json.dumps(obj).encode("utf-8")
    return struct.pack("<I", len(body)) + body


def read_exact(stream, count, deadline):
    data = b""
    fd = stream.fileno()
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no answer from the host in time")
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, count - len(data))
        if not chunk:
            raise EOFError("the host closed its output")
        data += chunk
    return data


def read_answer(stream, timeout):
    deadline = time.monotonic() + timeout
    (length,) = struct.unpack("<I", read_exact(stream, 4, deadline))
    return json.loads(read_exact(stream, length, deadline))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default=str(REPO / "build" / "bin" / "PVSignerExtHost"))
    parser.add_argument("--workdir", default=".", help="the host's working directory (settings, log)")
    parser.add_argument("--timeout", type=float, default=300, help="seconds to wait for each answer")
    parser.add_argument("--save", help="folder to write each answer into")
    parser.add_argument("requests", nargs="+", help="request objects as JSON texts")
    args = parser.parse_args()

    requests = [json.loads(text) for text in args.requests]
    host = subprocess.Popen([args.host], cwd=args.workdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    status = 0
    try:
        for index, request in enumerate(requests, 1):
            host.stdin.write(frame(request))
            host.stdin.flush()
            print(f"> {json.dumps(request)[:200]}")
            answer = read_answer(host.stdout, args.timeout)
            print(f"< {json.dumps(answer)[:2000]}")
            if args.save:
                pathlib.Path(args.save, f"answer-{index}.json").write_text(json.dumps(answer))
            if answer.get("status_cd") != 1:
                status = 1
    except (TimeoutError, EOFError) as error:
        print(f"pvclient: {error}", file=sys.stderr)
        status = 2
    finally:
        host.stdin.close()
        try:
            host.wait(timeout=10)
        except subprocess.TimeoutExpired:
            host.kill()
    return status


if __name__ == "__main__":
    sys.exit(main())
