#!/usr/bin/python3
"""The application's real window on an X display: started as scripts/run starts it, captured
from the display with ImageMagick's import until the picture is not blank: more than one colour,
and most of the screen covered (Xvfb's bare root window is black).

Run under xvfb-run:  window_shot.py TESSARIN_BINARY SOURCE_DIR [--keep DIR]
With --keep the last capture is left in DIR as window.png; otherwise nothing stays behind.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

# Fails a test that would otherwise hang; not a measure of speed.
LIMIT_SECONDS = 120


def measure(png):
    """The number of colours and the share of pixels that are not black."""
    done = subprocess.run(["convert", png, "-format", "%k ", "-write", "info:", "-fill", "white",
                           "+opaque", "black", "-colorspace", "gray", "-format", "%[fx:mean]",
                           "info:"], capture_output=True, text=True)
    if done.returncode != 0:
        return 0, 0.0
    colours, covered = done.stdout.split()
    return int(colours), float(covered)


def not_blank(colours, covered):
    return colours > 1 and covered > 0.5


def main():
    binary, source = sys.argv[1], sys.argv[2]
    keep = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--keep" else None
    if not os.environ.get("DISPLAY"):
        print("window_shot: no X display; run it under xvfb-run", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="tessarin-shot-")
    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)
    env.update({
        "TESSARIN_SHARE_DIR": source,
        "QT_QUICK_BACKEND": "software",
        "XDG_DATA_HOME": os.path.join(work, "data"),
        "XDG_CONFIG_HOME": os.path.join(work, "config"),
        "XDG_CACHE_HOME": os.path.join(work, "cache"),
        "HOME": work,
        # No session bus: the window must not depend on one.
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(work, "no-bus"),
    })
    log_path = os.path.join(work, "tessarin.log")
    shot = os.path.join(work, "window.png")
    with open(log_path, "w") as log:
        app = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + LIMIT_SECONDS
        found = (0, 0.0)
        while time.monotonic() < deadline and app.poll() is None:
            subprocess.run(["import", "-window", "root", shot], capture_output=True)
            found = measure(shot) if os.path.exists(shot) else (0, 0.0)
            if not_blank(*found):
                break
            time.sleep(0.2)
    finally:
        app.terminate()
        app.wait()
    with open(log_path) as log:
        text = log.read()
    if keep:
        os.makedirs(keep, exist_ok=True)
        if os.path.exists(shot):
            shutil.copy(shot, os.path.join(keep, "window.png"))
    shutil.rmtree(work, ignore_errors=True)
    if not not_blank(*found):
        print("window_shot: the capture stayed blank (%d colours, %.3f covered); the "
              "application's output:\n%s" % (found[0], found[1], text), file=sys.stderr)
        return 1
    print("window_shot: %d colours, %.3f of the screen covered" % found)
    return 0


if __name__ == "__main__":
    sys.exit(main())
