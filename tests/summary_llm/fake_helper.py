#!/usr/bin/python3
"""A stand-in for quillet-helper that keeps to its line protocol and does what
the test asks. Every line it receives is appended, verbatim, to the file named
by FAKE_HELPER_LOG, after a line "start <pid> idle=<QUILLET_IDLE_TIMEOUT>".
Before answering each line it reads the JSON object in FAKE_HELPER_MODE (a
file the test rewrites at will):

  pong_delay     seconds to wait before answering a ping
  no_pong        never answer a ping
  ignore_shutdown  keep running after the shutdown line
  generate_delay seconds to wait before answering a generate request
  crash          end (exit code 3) instead of answering a generate request
  reply          the raw reply line to a generate request (default: a
                 response whose text is "echo:" + the first 20 prompt bytes)
"""
import json
import os
import sys
import time


def mode():
    try:
        with open(os.environ["FAKE_HELPER_MODE"]) as f:
            return json.load(f)
    except (KeyError, OSError, ValueError):
        return {}


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    log = open(os.environ["FAKE_HELPER_LOG"], "a", buffering=1)
    log.write(f"start {os.getpid()} idle={os.environ.get('QUILLET_IDLE_TIMEOUT')}\n")
    for line in sys.stdin:
        log.write(line)
        m = mode()
        try:
            req = json.loads(line)
        except ValueError:
            continue
        kind = req.get("type")
        if kind == "shutdown":
            if m.get("ignore_shutdown"):
                continue
            log.write("exit\n")
            return
        if kind == "ping":
            time.sleep(m.get("pong_delay", 0))
            if not m.get("no_pong"):
                out(json.dumps({"type": "pong", "uptime": 1}))
            continue
        if kind == "generate":
            time.sleep(m.get("generate_delay", 0))
            if m.get("crash"):
                os._exit(3)
            reply = m.get("reply")
            if reply is None:
                reply = json.dumps({"type": "response", "text": "echo:" + req["prompt"][:20], "error": None})
            out(reply)


if __name__ == "__main__":
    main()
