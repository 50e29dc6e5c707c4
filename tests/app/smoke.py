"""Runs the developer self-test against the fixture Prosody with a peer that answers.

Usage: smoke.py TESSARIN SMOKE_SERVER [--check]

It starts the fixture server (smoke_server serve) with the accounts alice and bob, the answering
peer (smoke_peer.py) as bob, sets the chat with bob to plaintext in a throw-away HOME, and runs
the self-test there as alice sending to bob. Everything it started is stopped by its pid.
Without --check it passes the self-test's output and status on. With --check it also runs the
self-test without credentials, with a wrong password and with a SMOKE_SEND_TO that is no JID,
and checks each outcome, the peer's messages and the throw-away database.
"""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "smoke horse"
PEER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "smoke_peer.py")


def wait_for(condition, limit, what):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit("smoke: no " + what)
        time.sleep(0.05)


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class Smoke:
    def __init__(self, tessarin, smoke_server, work):
        self.tessarin = tessarin
        self.smoke_server = smoke_server
        self.work = work
        self.children = []

    def start(self):
        server_out = os.path.join(self.work, "server.txt")
        with open(server_out, "w") as out:
            self.children.append(subprocess.Popen(
                [self.smoke_server, "serve", PASSWORD, "alice", "bob"], stdout=out))
        wait_for(lambda: any(l.startswith("ca=") for l in read_lines(server_out)), 120,
                 "fixture server")
        self.server = dict(l.split("=", 1) for l in read_lines(server_out))
        self.peer_events = os.path.join(self.work, "peer.jsonl")
        self.children.append(subprocess.Popen(
            ["/usr/bin/python3", PEER_SCRIPT, "bob@" + self.server["domain"], PASSWORD,
             self.server["address"], self.server["port"], self.server["ca"], self.peer_events]))
        wait_for(lambda: any(json.loads(l)["event"] == "online"
                             for l in read_lines(self.peer_events)), 60, "peer online")

    def stop(self):
        for child in reversed(self.children):
            if child.poll() is None:
                os.kill(child.pid, signal.SIGTERM)
                try:
                    child.wait(30)
                except subprocess.TimeoutExpired:
                    os.kill(child.pid, signal.SIGKILL)
                    child.wait()

    def home(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=True)
        return path

    def environment(self, home, **smoke):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("XDG_") and not k.startswith("SMOKE_")
               and k != "TESSARIN_SMOKE"}
        env["HOME"] = home
        env["TESSARIN_SMOKE"] = "1"
        env.update(smoke)
        return env

    def full_environment(self, home, **extra):
        domain = self.server["domain"]
        smoke = {"SMOKE_JID": "alice@" + domain, "SMOKE_PW": PASSWORD,
                 "SMOKE_SERVER": self.server["address"] + ":" + self.server["port"],
                 "SMOKE_CA_FILE": self.server["ca"], "SMOKE_SEND_TO": "bob@" + domain}
        smoke.update(extra)
        return self.environment(home, **smoke)

    def set_plaintext(self, home):
        domain = self.server["domain"]
        subprocess.run([self.smoke_server, "plaintext", "alice@" + domain, "bob@" + domain],
                       env=self.environment(home), check=True)

    def run(self, env, capture):
        return subprocess.run([self.tessarin], env=env, capture_output=capture, timeout=300)


class WrongPasswordRun:
    """The self-test signing in with a wrong password, run in a thread of its own."""

    def __init__(self, smoke):
        env = smoke.full_environment(smoke.home("wrong-password"), SMOKE_PW="wrong")
        self.thread = threading.Thread(target=self.run, args=(smoke, env))
        self.thread.start()

    def run(self, smoke, env):
        self.failure = None
        started = time.monotonic()
        try:
            self.done = smoke.run(env, True)
        except BaseException as failure:  # raised again in the checking thread
            self.failure = failure
        self.elapsed = time.monotonic() - started

    def result(self):
        self.thread.join()
        if self.failure:
            raise self.failure
        return self.done, self.elapsed


def database(home):
    return os.path.join(home, ".local", "share", "vuzedid-tessarin", "tessarin.db")


def check(smoke):
    failures = []

    def expect(condition, what):
        if not condition:
            failures.append(what)

    # A wrong password: no session within 45 s. The run never signs in, so it sits out its 45 s
    # beside the others instead of before them; only runs that sign in go one after the other.
    wrong_password = WrongPasswordRun(smoke)

    # Without usable credentials: the usage line, status 2, and nothing opened.
    for name, value in (("empty", b""), ("missing", None), ("not UTF-8", b"\xff")):
        home = smoke.home("no-jid-" + name.replace(" ", "-"))
        env = {k.encode(): v.encode() for k, v in smoke.full_environment(home).items()}
        env.pop(b"SMOKE_JID")
        if value is not None:
            env[b"SMOKE_JID"] = value
        done = subprocess.run([smoke.tessarin], env=env, capture_output=True, timeout=60)
        expect(done.returncode == 2, "SMOKE_JID %s: status %d" % (name, done.returncode))
        expect(done.stderr == b"smoketest: set SMOKE_JID and SMOKE_PW\n",
               "SMOKE_JID %s: stderr %r" % (name, done.stderr))
        expect(not os.path.exists(os.path.join(home, ".local")), "SMOKE_JID %s: data written" % name)

    # SMOKE_SEND_TO that is no JID.
    home = smoke.home("bad-send-to")
    done = smoke.run(smoke.full_environment(home, SMOKE_SEND_TO="@"), True)
    expect(done.returncode != 0, "bad SMOKE_SEND_TO: status 0")
    expect(b"SMOKE_SEND_TO is a JID\n" in done.stderr, "bad SMOKE_SEND_TO: %r" % done.stderr)

    # The whole run.
    home = smoke.home("run")
    smoke.set_plaintext(home)
    done = smoke.run(smoke.full_environment(home), True)
    out = done.stdout.decode("utf-8", "replace")
    sys.stdout.write(out)
    sys.stderr.write(done.stderr.decode("utf-8", "replace"))
    expect(done.returncode == 0, "run: status %d" % done.returncode)
    expect("[SMOKE] session established\n" in out, "run: no session line")
    expect(out.endswith("\n[SMOKE] done\n"), "run: does not end with the done line")
    sent = [l for l in out.splitlines() if l.startswith("[SMOKE] sending 1:1 to bob@")]
    expect(len(sent) == 1, "run: no send line")
    if sent:
        local_id = sent[0].split("(origin-id ", 1)[1].split(")", 1)[0]
        body = "smoketest hello " + local_id
        domain = smoke.server["domain"]
        expect("[EVENT] MessageReceived(bob@" + domain + ")" in out, "run: no reply event")
        got = [json.loads(l) for l in read_lines(smoke.peer_events)]
        got = [m for m in got if m["event"] == "message" and m["body"].startswith("smoketest hello ")]
        expect(len(got) == 1 and got[0]["body"] == body and got[0]["origin_id"] == local_id,
               "run: the peer got %r" % got)
        db = sqlite3.connect(database(home))
        row = db.execute("SELECT send_status, read_receipt FROM messages"
                         " WHERE account = ? AND uid = ?",
                         ("alice@" + domain, local_id)).fetchone()
        expect(row is not None and row[0] == "None" and row[1] in ("Sent", "Delivered", "Read"),
               "run: stored send %r" % (row,))
        reply = db.execute("SELECT count(*) FROM messages WHERE account = ? AND body = ?",
                           ("alice@" + domain, "re: " + body)).fetchone()[0]
        expect(reply == 1, "run: stored replies %d" % reply)
        chat = db.execute("SELECT count(*) FROM chats WHERE account = ? AND id = ?",
                          ("alice@" + domain, "bob@" + domain)).fetchone()[0]
        expect(chat == 1, "run: chat rows %d" % chat)
    done, elapsed = wrong_password.result()
    expect(done.returncode == 1, "wrong password: status %d" % done.returncode)
    expect(b"[SMOKE] TIMEOUT: no active session after 45s\n" in done.stderr,
           "wrong password: %r" % done.stderr)
    expect(elapsed >= 45, "wrong password: ended before 45 s")
    for failure in failures:
        print("smoke check failed: " + failure, file=sys.stderr)
    return 1 if failures else 0


def main():
    tessarin, smoke_server = sys.argv[1:3]
    checking = "--check" in sys.argv[3:]
    with tempfile.TemporaryDirectory(prefix="tessarin-smoke-") as work:
        smoke = Smoke(tessarin, smoke_server, work)
        try:
            smoke.start()
            if checking:
                return check(smoke)
            home = smoke.home("run")
            smoke.set_plaintext(home)
            return smoke.run(smoke.full_environment(home), False).returncode
        finally:
            smoke.stop()


if __name__ == "__main__":
    sys.exit(main())
