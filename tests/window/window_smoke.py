#!/usr/bin/env python3
"""The real window, end to end: start the program, let the page load, let frames that are not the page
try to call a command, give it arguments whole (a list of byte values staged, one built to cost far more
than its size refused), hand it a link from a second launch and from a headless launch, drop files on it
(outside the composer, then on it: only the second is staged), close it, and start it again to find the
page's local storage kept. Last, a headless program runs first and a window launch on the same data root
hands it its link.

Run under a private session bus and X server (CTest does):
    dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" \
        python3 window_smoke.py --program build/nuvra_ai_assistant [--drag-source build/.../drag_source]

While the page is loaded, a synchronous command waits on a server that never answers, and the window must
answer other calls meanwhile.

The program runs with a temporary HOME and XDG directories. It sees the page through the host's probe:
NUVRA_WINDOW_TEST_PROBE names a script that the host runs in the page after the page has loaded and
after each event delivery, writing "[probe] <event> <result>" to standard error.
NUVRA_WINDOW_TEST_FRAME_PROBE names a script that the host places in every frame's documents, so the
test can play a frame of another origin whose script runs.
"""

import argparse
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
LSAN_SUPPRESSIONS = HERE.parent / "support" / "lsan.supp"
UBSAN_SUPPRESSIONS = HERE / "ubsan.supp"

PRODUCT_NAME = "Orvane电商助手"
VERSION = "2.0.0"
LINK = "orvane-ecom://login?code=abc"
HEADLESS_LINK = "orvane-ecom://login?code=from-headless"
WINDOW_LINK = "orvane-ecom://login?code=from-window"
# The program's window opens at the top left of the bare X server, so screen and window points agree.
# Drops aim at the composer box the page reports, and at a point above it.

LOAD_TIMEOUT = 180
STEP_TIMEOUT = 60
HEADLESS_ARGS = ["--headless", "--listen", "127.0.0.1:0", "--credentials", "memory"]

def expert_args(expert_id):
    return {"expert": {"id": expert_id, "name": expert_id, "role": "frame", "description": "",
                       "avatarLabel": "F", "status": "ready"}}


# A page saved under the workspaces, as a model-written document would be, shown in a frame of the page.
SAVED_PAGE = """<!doctype html><meta charset="utf-8"><title>saved</title>
<script>
  try {
    window.webkit.messageHandlers.nuvra.postMessage(JSON.stringify(
      {id: 1, cmd: "save_expert", args: EXPERT}));
  } catch (error) {}
  window.top.postMessage({from: "saved page", ran: true}, "*");
</script>
""".replace("EXPERT", json.dumps(expert_args("from-saved-page")))

# Runs in every frame: below the top one it posts a command without the page's key, as any script of
# that frame could, then tells the page what it did.
FRAME_PROBE = """(function () {
  if (window === window.top) return;
  var outcome;
  try {
    window.webkit.messageHandlers.nuvra.postMessage(JSON.stringify(
      {id: 1, cmd: "save_expert", args: EXPERT, key: ""}));
    outcome = "posted";
  } catch (error) {
    outcome = "no handler: " + error;
  }
  window.top.postMessage({from: location.protocol, origin: String(self.origin), outcome: outcome}, "*");
})();
""".replace("EXPERT", json.dumps(expert_args("from-frame-script")))

PROBE = r"""
const fetchText = async (path) => {
  try {
    const response = await fetch(window.__NUVRA__.convertFileSrc(path));
    return { status: response.status, text: await response.text() };
  } catch (error) {
    return { status: 0, text: String(error) };
  }
};
if (event === 'load' && FRAMES_TRIED) {
  // Frames that are not the page: a saved page from the workspaces, and a frame of an origin of its own
  // whose script runs. Each report of the frame probe comes after that frame posted its call.
  const reports = [];
  window.addEventListener('message', (message) => reports.push(message.data));
  const loadFrame = (src) => new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.onload = resolve;
    frame.src = src;
    document.body.append(frame);
  });
  await loadFrame(window.__NUVRA__.convertFileSrc(SAVED_PAGE_PATH));
  await loadFrame('data:text/html,<p>a frame of another origin</p>');
  for (let i = 0; i < 200 && !reports.some((report) => report.from === 'data:'); i++) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  // The page itself still can; its call comes after the frames' posts, which the host takes in order.
  await window.__NUVRA__.invoke('save_expert', PAGE_EXPERT);
  const experts = (await window.__NUVRA__.invoke('get_experts')).map((expert) => expert.id);
  window.__smokeFrames = { reports, experts };
  // A synchronous command that waits on a server that never answers: the window's main loop answers the
  // shell's own call, and another command answers, while it waits.
  let slowDone = false;
  window.__NUVRA__.invoke('check_for_update', { endpoint: SLOW_ENDPOINT, channel: 'stable', currentVersion: '2.0.0' })
    .catch(() => null).finally(() => { slowDone = true; });
  const version = await window.__NUVRA__.invoke('plugin:app|version');
  const expertCount = (await window.__NUVRA__.invoke('get_experts')).length;
  window.__smokeSlow = { answeredWhileSlow: !slowDone, version, expertCount };
  // Arguments given whole as a Blob: a file's bytes as a list of their values are staged; a list of empty
  // objects, built to cost the program far more than its size, is refused, and the call answered.
  const stage = (name, items) => window.__NUVRA__.invoke('save_chat_attachment', new Blob([
    '{"request":{"name":"' + name + '","mimeType":"text/plain","bytes":[' + items.join(',') + ']}}']))
    .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
  window.__smokeBodies = {
    staged: await stage('list.txt', new Array(100000).fill(65)),
    refused: await stage('objects.txt', new Array(4000000).fill('{}')),
  };
}
const composerRect = () => {
  const box = document.querySelector('[data-testid=composer]');
  if (!box) return null;
  const rect = box.getBoundingClientRect();
  return { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
};
const stagedNames = () =>
  [...document.querySelectorAll('[data-testid=staged-attachment] .attachment-name')].map((item) => item.textContent);
if (event === 'load') {
  window.__smokeDrops = [];
  for (const kind of ['enter', 'over', 'drop', 'leave']) {
    await window.__NUVRA__.listen('nuvra://drag-' + kind,
      (delivery) => window.__smokeDrops.push({ kind, payload: delivery.payload }),
      { kind: 'Webview', label: 'main' });
  }
  const storage = localStorage.getItem('nuvra.windowSmoke');
  localStorage.setItem('nuvra.windowSmoke', 'kept');
  for (let i = 0; i < 200 && !composerRect(); i++) await new Promise((resolve) => setTimeout(resolve, 50));
  return JSON.stringify({
    composer: composerRect(),
    ratio: window.devicePixelRatio,
    frames: window.__smokeFrames || null,
    slow: window.__smokeSlow || null,
    bodies: window.__smokeBodies || null,
    title: document.title,
    version: await window.__NUVRA__.invoke('plugin:app|version'),
    storage,
    inside: await fetchText(INSIDE_PATH),
    outside: await fetchText(OUTSIDE_PATH),
  });
}
if (event === 'deep-link') {
  // The page takes a sign-in link it did not ask for and asks the user before using it.
  for (let i = 0; i < 200; i++) {
    const confirm = document.querySelector('[data-testid=handoff-confirm]');
    if (confirm) {
      const left = JSON.stringify(await window.__NUVRA__.invoke('take_pending_deep_link'));
      // The user cancels, so that the next link asks again.
      [...confirm.querySelectorAll('button')].find((button) => button.textContent.trim() === '取消').click();
      for (let j = 0; j < 200 && document.querySelector('[data-testid=handoff-confirm]'); j++) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      return 'confirm ' + left;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return '';
}
if (event === 'nuvra://drag-drop' || event === 'nuvra://drag-leave') {
  // Each subscription gets its own delivery (the page's composer listens too): answer the one that
  // brought this event to the probe's own listener.
  const kind = event === 'nuvra://drag-drop' ? 'drop' : 'leave';
  if (!window.__smokeDrops.some((drop) => drop.kind === kind)) return null;
  const drops = window.__smokeDrops.splice(0);
  // A drop on the composer box is staged by a command: wait for its tile.
  const last = drops[drops.length - 1];
  const rect = composerRect();
  const at = last && last.kind === 'drop' ? last.payload.position : null;
  const ratio = window.devicePixelRatio || 1;
  if (at && rect && at.x / ratio >= rect.left && at.x / ratio <= rect.right && at.y / ratio >= rect.top && at.y / ratio <= rect.bottom) {
    for (let i = 0; i < 200 && stagedNames().length === 0; i++) await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return JSON.stringify({ drops, href: location.href, staged: stagedNames() });
}
return null;
"""


class Failure(Exception):
    pass


class Program:
    """One run of the program, its standard error read line by line as it comes."""

    def __init__(self, argv, env, cwd=None):
        self.lines = []
        self.stdout = bytearray()
        self.reported = False
        self.cond = threading.Condition()
        self.process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.readers = [threading.Thread(target=self._read_stderr, daemon=True),
                        threading.Thread(target=self._read_stdout, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_stderr(self):
        for raw in self.process.stderr:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def _read_stdout(self):
        while chunk := self.process.stdout.read1(65536):
            with self.cond:
                self.stdout.extend(chunk)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_stdout_line(self, prefix, timeout):
        """The first whole line of standard output that begins with `prefix`."""
        def found():
            lines = self.stdout.decode("utf-8", "replace").split("\n")[:-1]
            return next((line for line in lines if line.startswith(prefix)), None)
        return self._wait(found, self.readers[1], f"{prefix!r} on standard output", timeout)

    def wait_line(self, prefix, timeout, start=0):
        """The first line from index `start` on that begins with `prefix`, and its index."""
        def found():
            return next(((self.lines[index], index) for index in range(start, len(self.lines))
                         if self.lines[index].startswith(prefix)), None)
        return self._wait(found, self.readers[0], repr(prefix), timeout)

    def _wait(self, found, reader, what, timeout):
        """What `found` answers once it answers something, while the stream `reader` reads may still grow."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                result = found()
                if result is not None:
                    return result
                if self.process.poll() is not None and not reader.is_alive():
                    raise Failure(f"the program ended ({self.process.returncode}) before writing {what}")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise Failure(f"no {what} within {timeout}s")
                self.cond.wait(min(remaining, 0.5))

    def finish(self, timeout):
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure(f"the program did not end within {timeout}s")
        for reader in self.readers:
            reader.join(10)
        return code

    def stderr_text(self):
        with self.cond:
            return "\n".join(self.lines)


def check(condition, message):
    if not condition:
        raise Failure(message)


def probe_result(line, event):
    return line[len(f"[probe] {event} "):]


def check_frames(frames):
    check(frames is not None, "the frames were not tried")
    experts = frames["experts"]
    check("smoke-page-expert" in experts, f"the page could not save an expert: {experts}")
    intruders = [expert for expert in experts if expert.startswith("from-")]
    check(not intruders, f"a frame that is not the page saved {intruders}")
    reports = frames["reports"]
    check(not any(report.get("from") == "saved page" for report in reports),
          f"a saved page ran its script: {reports}")
    # The frame of its own origin did run its script and post: the host refused it.
    check({"from": "data:", "origin": "null", "outcome": "posted"} in reports, f"frame reports {reports}")


def check_slow_command(slow):
    check(slow is not None, "the slow command was not tried")
    check(slow["answeredWhileSlow"], f"the window answered only after the slow command ended: {slow}")
    check(slow["version"] == VERSION and slow["expertCount"] > 0, f"answers beside the slow command: {slow}")


def check_bodies(bodies):
    check(bodies is not None, "no arguments were given whole")
    staged = bodies["staged"]
    check(staged["ok"] and pathlib.Path(staged["value"]["path"]).read_bytes() == b"A" * 100000,
          f"a list of byte values was not staged: {str(staged)[:300]}")
    refused = bodies["refused"]
    check(not refused["ok"] and refused["error"].startswith(
        "the call's arguments are too large: too many values (more than 131072) at line 1 column "),
        f"a list of empty objects was answered {str(refused)[:300]}")


def check_clean_end(program, code, what, quiet=True):
    text = program.stderr_text()
    try:
        check(code == 0, f"{what} ended with status {code}")
        for marker in ("runtime error:", "AddressSanitizer", "LeakSanitizer"):
            check(marker not in text, f"{what} reported {marker!r}")
        check(not quiet or not program.stdout, f"{what} wrote to standard output")
    except Failure:
        report(program, what)
        raise


def make_environment(root):
    home = root / "home"
    runtime = root / "runtime"
    for directory in (home, runtime):
        directory.mkdir(parents=True)
    runtime.chmod(0o700)
    env = dict(os.environ)
    env.update({
        "HOME": str(home),
        "XDG_DATA_HOME": str(home / ".local" / "share"),
        "XDG_CACHE_HOME": str(home / ".cache"),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_STATE_HOME": str(home / ".local" / "state"),
        "XDG_RUNTIME_DIR": str(runtime),
        # No accessibility bus: it only adds start-up time and noise here.
        "NO_AT_BRIDGE": "1",
        "ASAN_OPTIONS": "detect_leaks=1",
        "LSAN_OPTIONS": f"suppressions={LSAN_SUPPRESSIONS}",
        "UBSAN_OPTIONS": f"print_stacktrace=1:suppressions={UBSAN_SUPPRESSIONS}",
    })
    env.pop("NUVRA_WINDOW_TEST_PROBE", None)
    env.pop("NUVRA_WINDOW_TEST_FRAME_PROBE", None)
    return env, home


def report(program, what):
    """Shows what the program wrote and ends it if it still runs, whatever made the step fail."""
    if program.reported:
        return
    program.reported = True
    sys.stderr.write(f"--- {what}: standard error ---\n{program.stderr_text()}\n")
    if program.stdout:
        sys.stderr.write(f"--- {what}: standard output ---\n{program.stdout.decode('utf-8', 'replace')}\n")
    if program.process.poll() is None:
        program.process.kill()


def start_window(program_path, env, probe_path):
    window = Program([program_path], {**env, "NUVRA_WINDOW_TEST_PROBE": str(probe_path),
                                      "NUVRA_WINDOW_TEST_FRAME_PROBE": str(probe_path.with_name("frame.js"))})
    try:
        line, index = window.wait_line("[probe] load ", LOAD_TIMEOUT)
        loaded = json.loads(probe_result(line, "load"))
    except BaseException:
        report(window, "the window")
        raise
    return window, loaded, index


def first_run(args, env, probe_path, inside, outside, root, silent_server):
    window, loaded, seen = start_window(args.program, env, probe_path)
    # The slow command's server goes: its connection is refused and the command ends.
    silent_server.close()
    try:
        check(loaded["title"] == PRODUCT_NAME, f"page title {loaded['title']!r}")
        check_frames(loaded["frames"])
        check_slow_command(loaded["slow"])
        check_bodies(loaded["bodies"])
        check(loaded["version"] == VERSION, f"version through the bridge {loaded['version']!r}")
        check(loaded["storage"] is None, f"a fresh profile already held {loaded['storage']!r}")
        check(loaded["inside"] == {"status": 200, "text": inside.read_text()},
              f"asset inside workspaces: {loaded['inside']}")
        check(loaded["outside"]["status"] in (403, 404) and loaded["outside"]["text"] != outside.read_text(),
              f"asset outside workspaces was served: {loaded['outside']}")

        # A later launch, from elsewhere and with arguments that are no links, only brings the window up.
        other = Program([args.program, "--no-such-flag", "notes.txt"], env, cwd="/")
        check_clean_end(other, other.finish(STEP_TIMEOUT), "a plain second launch")

        # A later launch with a link hands it to the running window and ends.
        second = Program([args.program, LINK], env, cwd="/")
        check_clean_end(second, second.finish(STEP_TIMEOUT), "the second launch")
        line, seen = window.wait_line("[probe] deep-link ", STEP_TIMEOUT, seen)
        check(probe_result(line, "deep-link") == "confirm null", f"the page shows {line!r}")

        # A headless launch on the same data root is no second program: it hands its link over and ends.
        headless = Program([args.program, *HEADLESS_ARGS, HEADLESS_LINK], env, cwd="/")
        check_clean_end(headless, headless.finish(STEP_TIMEOUT), "a headless launch beside the window")
        line, seen = window.wait_line("[probe] deep-link ", STEP_TIMEOUT, seen)
        check(probe_result(line, "deep-link") == "confirm null", f"after the headless launch the page shows {line!r}")

        if args.drag_source:
            inside_at, outside_at = drop_points(loaded)
            outside_file = root / "outside 文件.txt"
            inside_file = root / "drop me 文件.txt"
            outside_file.write_text("dropped beside the composer")
            inside_file.write_text("dropped on the composer")
            # Beside the composer, a drag that leaves again, then on the composer: only that one is staged.
            for at, dropped, leave, staged in ((outside_at, outside_file, False, []),
                                               (outside_at, outside_file, True, []),
                                               (inside_at, inside_file, False, [inside_file.name])):
                uris = [dropped.as_uri(), "https://example.com/not-a-file"]
                extra = ["--leave"] if leave else []
                subprocess.run([args.drag_source, str(at[0]), str(at[1]), *extra, *uris],
                               check=True, timeout=STEP_TIMEOUT, env=env)
                event = "nuvra://drag-leave" if leave else "nuvra://drag-drop"
                line, seen = window.wait_line(f"[probe] {event} ", STEP_TIMEOUT, seen)
                result = json.loads(probe_result(line, event))
                check_drops(result, str(dropped), leave, at)
                check(result["staged"] == staged, f"staged after a drop at {at}: {result['staged']}")

        window.process.send_signal(signal.SIGTERM)
        check_clean_end(window, window.finish(STEP_TIMEOUT), "the window")
    except BaseException:
        report(window, "the window")
        raise


def drop_points(loaded):
    """A screen point in the middle of the composer box, and one well above it, in device pixels."""
    box = loaded["composer"]
    check(box is not None, "the page shows no composer")
    ratio = loaded["ratio"] or 1
    x = int((box["left"] + box["right"]) / 2 * ratio)
    inside = (x, int((box["top"] + box["bottom"]) / 2 * ratio))
    outside = (x, int((box["top"] - 120) * ratio))
    check(outside[1] > 0, f"no room above the composer {box}")
    return inside, outside


def check_drops(report, path, leave, at):
    drops = report["drops"]
    kinds = [drop["kind"] for drop in drops]
    check(report["href"].startswith("nuvra://localhost/"), f"the page navigated to {report['href']}")
    check(kinds and kinds[0] == "enter", f"drag events {kinds}")
    check(drops[0]["payload"]["paths"] == [path], f"enter paths {drops[0]['payload']}")
    check(set(drops[0]["payload"]["position"]) == {"x", "y"}, f"enter position {drops[0]['payload']}")
    check(all(drop["kind"] in ("enter", "over") for drop in drops[:-1]), f"drag events {kinds}")
    last = drops[-1]
    if leave:
        check(last == {"kind": "leave", "payload": None}, f"last drag event {last}")
    else:
        check(last["kind"] == "drop", f"drag events {kinds}")
        check(last["payload"] == {"paths": [path], "position": {"x": at[0], "y": at[1]}},
              f"drop {last['payload']}")


def second_run(args, env, probe_path):
    window, loaded, _ = start_window(args.program, env, probe_path)
    try:
        check(loaded["storage"] == "kept", f"local storage after a restart: {loaded['storage']!r}")
        window.process.send_signal(signal.SIGTERM)
        check_clean_end(window, window.finish(STEP_TIMEOUT), "the restarted window")
    except BaseException:
        report(window, "the restarted window")
        raise


def headless_then_window(args, env):
    """A headless program holds the data root; a window launch hands it its link and ends."""
    headless = Program([args.program, *HEADLESS_ARGS], env)
    try:
        url = headless.wait_stdout_line("NUVRA_HEADLESS_URL=", LOAD_TIMEOUT)[len("NUVRA_HEADLESS_URL="):]
        window = Program([args.program, WINDOW_LINK], env, cwd="/")
        check_clean_end(window, window.finish(STEP_TIMEOUT), "a window launch beside a headless program")
        origin, token = url.split("/?token=")
        request = urllib.request.Request(f"{origin}/ipc/take_pending_deep_link", data=b"{}", method="POST",
                                         headers={"Authorization": f"Bearer {token}",
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=STEP_TIMEOUT) as response:
            taken = json.loads(response.read())
        check(taken == {"ok": True, "value": WINDOW_LINK}, f"the headless program holds {taken}")
        headless.process.send_signal(signal.SIGTERM)
        check_clean_end(headless, headless.finish(STEP_TIMEOUT), "the headless program", quiet=False)
    except BaseException:
        report(headless, "the headless program")
        raise


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--drag-source", help="drags files onto the window; without it drops are not tried")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="nuvra-window-") as temp:
        root = pathlib.Path(temp)
        env, home = make_environment(root)
        data_root = home / "Library" / "Application Support" / "OrvaneEcommerceAssistant"
        inside = data_root / "workspaces" / "smoke" / "inside.txt"
        saved_page = data_root / "workspaces" / "smoke" / "saved.html"
        outside = data_root / "cache" / "outside.txt"
        for path, text in ((inside, "inside workspaces"), (saved_page, SAVED_PAGE), (outside, "under cache")):
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        probe_path = root / "probe.js"
        (root / "frame.js").write_text(FRAME_PROBE)
        # A server that takes connections and never answers them.
        silent_server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        silent_server.bind(("127.0.0.1", 0))
        silent_server.listen(8)
        slow_endpoint = f"https://127.0.0.1:{silent_server.getsockname()[1]}/update.json"
        probe_text = (PROBE.replace("INSIDE_PATH", json.dumps(str(inside)))
                      .replace("SLOW_ENDPOINT", json.dumps(slow_endpoint))
                      .replace("OUTSIDE_PATH", json.dumps(str(outside)))
                      .replace("SAVED_PAGE_PATH", json.dumps(str(saved_page)))
                      .replace("PAGE_EXPERT", json.dumps(expert_args("smoke-page-expert"))))
        probe_path.write_text(probe_text.replace("FRAMES_TRIED", "true"))
        (root / "probe-again.js").write_text(probe_text.replace("FRAMES_TRIED", "false"))
        try:
            first_run(args, env, probe_path, inside, outside, root, silent_server)
            second_run(args, env, root / "probe-again.js")
            headless_then_window(args, env)
        except Failure as failure:
            print(f"window smoke test failed: {failure}", file=sys.stderr)
            return 1
    print("window smoke test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
