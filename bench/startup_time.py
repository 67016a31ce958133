#!/usr/bin/env python3
"""Headless start-up time: from exec to the first page served, for one or more builds of the program,
their runs interleaved so that every build sees the same machine load. Each program runs with a HOME of
its own that a first, unmeasured run has set up, as a user's later starts find it.

    python3 bench/startup_time.py --runs 20 build/release/bin/nuvra_ai_assistant [other/bin/nuvra_ai_assistant]

Prints min / median / max in milliseconds per program.
"""

import argparse
import os
import pathlib
import signal
import statistics
import subprocess
import tempfile
import time
import urllib.request

START_TIMEOUT = 60


def start_once(program, home):
    env = dict(os.environ, HOME=str(home))
    env.pop("DISPLAY", None)
    began = time.perf_counter()
    child = subprocess.Popen([program, "--headless", "--listen", "127.0.0.1:0"], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = ""
        while not line.startswith("NUVRA_HEADLESS_URL="):
            line = child.stdout.readline()
            if not line:
                raise RuntimeError(f"{program} ended without printing its address")
        with urllib.request.urlopen(line.strip().split("=", 1)[1], timeout=START_TIMEOUT) as page:
            page.read()
        return (time.perf_counter() - began) * 1000
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(START_TIMEOUT)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("programs", nargs="+", type=pathlib.Path)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="nuvra-startup-") as temp:
        homes = []
        for index, program in enumerate(options.programs):
            home = pathlib.Path(temp) / str(index)
            home.mkdir()
            start_once(program.resolve(), home)
            homes.append(home)
        times = [[] for _ in options.programs]
        for _ in range(options.runs):
            for index, program in enumerate(options.programs):
                times[index].append(start_once(program.resolve(), homes[index]))
    for program, measured in zip(options.programs, times):
        print(f"{program}: min {min(measured):.0f} ms, median {statistics.median(measured):.0f} ms, "
              f"max {max(measured):.0f} ms ({len(measured)} runs)")


if __name__ == "__main__":
    main()
