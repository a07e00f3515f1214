#!/usr/bin/env python3
"""A native-messaging host of the classic form: read the length, read the body, json.loads,
json.dumps, write. It answers as the real host answers an unknown action, including the
browser's 1 MiB limit on an answer, so that both do the same work for the same request."""
import json
import struct
import sys

MAX_RESPONSE_BYTES = 1024 * 1024


def answer(stdout, body):
    stdout.write(struct.pack("<I", len(body)))
    stdout.write(body)
    stdout.flush()


def main():
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    while True:
        header = stdin.read(4)
        if len(header) < 4:
            return 0
        (length,) = struct.unpack("<I", header)
        try:
            request = json.loads(stdin.read(length))
        except ValueError:
            request = {}
        if not isinstance(request, dict):
            request = {}
        text, nonce = request.get("text", ""), request.get("nonce", "")
        body = json.dumps({"status_cd": 0, "result": "PVHost Error: echo: " + str(text),
                           "nonce": str(nonce)}, ensure_ascii=False).encode("utf-8")
        if len(body) > MAX_RESPONSE_BYTES:
            error = ("PVHost Error: Response of %d bytes exceeds the browser's limit of %d bytes."
                     % (len(body), MAX_RESPONSE_BYTES))
            body = json.dumps({"status_cd": 0, "result": error, "nonce": str(nonce)}).encode()
        answer(stdout, body)


if __name__ == "__main__":
    sys.exit(main())
