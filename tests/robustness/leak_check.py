#!/usr/bin/env python3
"""Leak check of the live program: a short video played to its end in Xvfb under valgrind.

usage: leak_check.py --valgrind VALGRIND --program TARGET_TRACKER --writer WRITE_TEST_VIDEO
                     --source-dir SOURCE_DIR

Writes a 20-frame Test.avi into a scratch folder, starts Xvfb on a free display, answers "2"
at the prompt and lets the program run to the end of the video (exit status 0). Valgrind's
XML report (one file per process: Qt forks a helper) is then read. The check fails when a
definitely lost block, or any memory error, belongs to the project's own code.

A report belongs to the project when its stack has a frame in a source file under app/ or
tracker/ and every frame between the report's top and that frame lies in the allocator, the
C or C++ runtime, OpenCV's core or imgproc (whose results the project owns) or the program
itself. A report whose stack passes through any other library on its way (highgui and Qt,
videoio and its decoders, fontconfig, glib, dbus, the GL loader) is that library's own state.

What the libraries report here (Debian 12, OpenCV 4.6 with its Qt 5 highgui), all left alone:
- fontconfig: its configuration, parsed through expat when Qt's xcb platform loads fonts
  (FcInitLoadConfigAndFonts), definitely lost, about 300 bytes;
- libdbus: a read buffer of Qt's D-Bus thread, definitely lost, about 1 KB;
- glib: the main-context queue and slices of Qt's event-dispatcher threads, in the forked
  helper process as well, definitely lost, about 2 KB;
- ld.so: invalid reads of size 8 in strncmp while libGLX_mesa dlopens its driver, a known
  false report of valgrind against glibc's optimised string functions.
"""
import argparse
import os
import select
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

FRAMES = 20
RUN_TIMEOUT_S = 600
# Objects that a report may pass through and still be the project's.
PASS_THROUGH = ("vgpreload_memcheck", "libc.so", "libstdc++.so", "libgcc_s.so",
                "libopencv_core.so", "libopencv_imgproc.so", "ld-linux")


def start_xvfb(scratch):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
         "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        cwd=scratch)
    os.close(write_end)
    # Xvfb writes the number and the line feed separately and dies when the second write finds
    # the pipe closed, so read up to the line feed.
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
        chunk = os.read(read_end, 64) if ready else b""
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    number = number.decode().strip() if number.endswith(b"\n") else ""
    if not number:
        xvfb.kill()
        sys.exit("Xvfb did not report a display")
    return xvfb, ":" + number


def frames_of(error):
    stack = error.find("stack")
    return [] if stack is None else stack.findall("frame")


def is_project_frame(frame, source_dir):
    directory = frame.findtext("dir") or ""
    return any(directory == os.path.join(source_dir, part) or
               directory.startswith(os.path.join(source_dir, part) + os.sep)
               for part in ("app", "tracker"))


def owner(error, source_dir, program):
    """'project' or the name of the first library object that the report passes through."""
    for frame in frames_of(error):
        if is_project_frame(frame, source_dir):
            return "project"
        obj = frame.findtext("obj") or ""
        if obj and obj != program and not any(p in os.path.basename(obj) for p in PASS_THROUGH):
            return os.path.basename(obj)
    return "unknown"


def describe(error):
    what = error.find("xwhat")
    text = what.findtext("text") if what is not None else error.findtext("what")
    top = [f"{f.findtext('fn') or '?'} ({os.path.basename(f.findtext('obj') or '?')}"
           f"{':' + f.findtext('file') + ':' + f.findtext('line') if f.findtext('file') else ''})"
           for f in frames_of(error)[:8]]
    return f"{error.findtext('kind')}: {text}\n      " + "\n      ".join(top)


def main():
    parser = argparse.ArgumentParser()
    for name in ("--valgrind", "--program", "--writer", "--source-dir"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    source_dir = os.path.realpath(args.source_dir)
    program = os.path.realpath(args.program)

    with tempfile.TemporaryDirectory(prefix="leak_check.") as scratch:
        subprocess.run([args.writer, os.path.join(scratch, "Test.avi"), str(FRAMES)], check=True)
        runtime = os.path.join(scratch, "runtime")
        os.mkdir(runtime, 0o700)
        xvfb, display = start_xvfb(scratch)
        try:
            env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime)
            command = [args.valgrind, "--leak-check=full", "--show-leak-kinds=definite",
                       "--errors-for-leak-kinds=definite", "--num-callers=50", "--xml=yes",
                       "--xml-file=" + os.path.join(scratch, "valgrind.%p.xml"), program]
            run = subprocess.run(command, input=b"2\n", cwd=scratch, env=env,
                                 stdout=subprocess.DEVNULL, timeout=RUN_TIMEOUT_S)
        finally:
            xvfb.terminate()
            xvfb.wait()

        reports = [name for name in sorted(os.listdir(scratch)) if name.startswith("valgrind.")]
        errors = []
        for name in reports:
            root = ET.parse(os.path.join(scratch, name)).getroot()
            errors += root.findall("error")

    if run.returncode != 0:
        sys.exit(f"the program ended with status {run.returncode}, not 0 at the end of the video")
    if not reports:
        sys.exit("valgrind wrote no report")

    project = []
    for error in errors:
        who = owner(error, source_dir, program)
        print(f"[{who}] {describe(error)}")
        if who == "project":
            project.append(error)
    print(f"{len(errors)} reports in {len(reports)} processes, {len(project)} of the project")
    return 1 if project else 0


if __name__ == "__main__":
    sys.exit(main())
