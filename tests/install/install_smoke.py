#!/usr/bin/env python3
"""The installed tree starts: `cmake --install` into a temporary prefix, then the installed program is
started as a headless host with a temporary HOME and answers the page's commands, the memory sidecar
(found in the installed resources) included.

    python3 install_smoke.py --build-dir build/dev
"""

import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.parse
import urllib.request

START_TIMEOUT = 120
CALL_TIMEOUT = 60


def fail(message):
    print(f"install_smoke: {message}", file=sys.stderr)
    sys.exit(1)


def check_tree(prefix):
    program = prefix / "bin" / "nuvra_ai_assistant"
    if not os.access(program, os.X_OK):
        fail(f"{program} is not an installed program")
    resources = prefix / "share" / "nuvra_ai_assistant"
    sidecar = resources / "executors" / "memory" / "memory-sidecar.mjs"
    if not sidecar.is_file() or sidecar.is_symlink():
        fail(f"{sidecar} is not an installed file")
    node = resources / "executors" / "browser" / "runtime" / "node"
    version = subprocess.run([node, "--version"], capture_output=True, text=True, timeout=CALL_TIMEOUT)
    if version.returncode != 0 or not version.stdout.startswith("v"):
        fail(f"{node} does not run: {version.stderr}")
    # The window host, in the library directory the program looks in (<exe dir>/../lib…/nuvra_ai_assistant).
    modules = [path for path in prefix.glob("lib*/**/nuvra_ai_assistant/window_host.so") if path.is_file()]
    if not modules:
        fail(f"no window host is installed under {prefix}")
    entry = (prefix / "share" / "applications" / "nuvra_ai_assistant.desktop").read_text(encoding="utf-8")
    if f"Exec={program} %u" not in entry.splitlines():
        fail(f"the desktop entry does not start {program}:\n{entry}")
    return program


def call(base, token, command, args):
    request = urllib.request.Request(
        f"{base}/ipc/{urllib.parse.quote(command)}",
        data=json.dumps(args).encode(),
        headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"},
        method="POST",
    )
    with urllib.request.urlopen(request, timeout=CALL_TIMEOUT) as response:
        answer = json.load(response)
    if not answer.get("ok"):
        fail(f"{command} failed: {answer}")
    return answer["value"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True, type=pathlib.Path)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="nuvra-install-") as temp:
        prefix = pathlib.Path(temp) / "prefix"
        installed = subprocess.run(["cmake", "--install", options.build_dir, "--prefix", prefix],
                                   capture_output=True, text=True)
        if installed.returncode != 0:
            fail(f"cmake --install failed:\n{installed.stdout}{installed.stderr}")
        program = check_tree(prefix)

        home = pathlib.Path(temp) / "home"
        home.mkdir()
        env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / ".local/share"),
                   XDG_CACHE_HOME=str(home / ".cache"), XDG_CONFIG_HOME=str(home / ".config"))
        env.pop("DISPLAY", None)
        child = subprocess.Popen([program, "--headless", "--listen", "127.0.0.1:0", "--credentials", "memory"],
                                 cwd=temp, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        stderr_lines = []
        try:
            threading.Thread(target=lambda: stderr_lines.extend(child.stderr), daemon=True).start()
            url_line = []
            reader = threading.Thread(target=lambda: url_line.append(child.stdout.readline()), daemon=True)
            reader.start()
            reader.join(START_TIMEOUT)
            line = url_line[0] if url_line else ""
            if not line.startswith("NUVRA_HEADLESS_URL="):
                fail(f"the installed program did not start: {line!r}\n{''.join(stderr_lines)}")
            page = urllib.parse.urlparse(line.strip().split("=", 1)[1])
            token = urllib.parse.parse_qs(page.query)["token"][0]
            base = f"{page.scheme}://{page.netloc}"
            experts = call(base, token, "get_experts", {})
            if not isinstance(experts, list):
                fail(f"get_experts answered {experts!r}")
            health = call(base, token, "memory_health", {})
            if health.get("status") != "ok":
                fail(f"memory_health answered {health!r}")
        finally:
            child.send_signal(signal.SIGTERM)
            try:
                status = child.wait(CALL_TIMEOUT)
            except subprocess.TimeoutExpired:
                child.kill()
                fail("the installed program did not end on SIGTERM")
        if status != 0:
            fail(f"the installed program ended with {status}:\n{''.join(stderr_lines)}")
    print("install_smoke: the installed tree starts and answers")


if __name__ == "__main__":
    main()
