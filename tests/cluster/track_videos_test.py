"""cluster/slurm/track-videos.sh on a real one-node Slurm started by the test itself.

Run by ctest (label slurm) with TRACK_VIDEOS, REPLAY_TOOL and SAMPLE_VIDEO in the environment.
Without root or without the Slurm and munge packages the tests fail and say so.
"""

import csv
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from slurm_cluster import SlurmCluster, SlurmUnavailable

TRACK_VIDEOS = os.environ["TRACK_VIDEOS"]
REPLAY_TOOL = os.environ["REPLAY_TOOL"]
SAMPLE_DIR = os.path.dirname(os.environ["SAMPLE_VIDEO"])
# The sample videos of opencv-doc; Megamind_bugy.avi is the package's damaged copy.
SAMPLES = ["vtest.avi", "Megamind.avi", "Megamind_bugy.avi", "tree.avi"]
SUMMARY_HEADER = ["video", "exit_status", "frames", "status_0", "status_1", "status_2"]
# Columns that differ from run to run by nature.
UNSTABLE_COLUMNS = {"time_ms"}


@pytest.fixture(scope="module")
def slurm():
    # ctest ends a test that runs too long with SIGTERM: tear down on it as on Ctrl-C.
    previous = signal.signal(signal.SIGTERM, signal.default_int_handler)
    cluster = SlurmCluster()
    try:
        error = None
        try:
            cluster.start()
        except SlurmUnavailable as e:
            error = str(e)
        if error:
            pytest.fail("cannot start Slurm: " + error, pytrace=False)
        yield cluster
    finally:
        cluster.stop()
        signal.signal(signal.SIGTERM, previous)


@pytest.fixture(scope="module")
def videos(tmp_path_factory):
    """The sample videos under a folder whose name holds spaces (links to the cache)."""
    missing = [n for n in SAMPLES if not os.path.isfile(os.path.join(SAMPLE_DIR, n))]
    if missing:
        pytest.fail("no %s in %s; scripts/fetch-sample-video.sh fetches them" %
                    (", ".join(missing), SAMPLE_DIR), pytrace=False)
    folder = tmp_path_factory.mktemp("videos") / "sample videos, with spaces"
    folder.mkdir()
    for name in SAMPLES:
        (folder / name).symlink_to(os.path.join(SAMPLE_DIR, name))
    return folder


_direct = {}


def direct_run(video, stages, tmp_path_factory):
    """(exit status, CSV rows) of the replay tool run directly on the video."""
    key = (os.path.realpath(video), stages)
    if key not in _direct:
        out = tmp_path_factory.mktemp("direct") / "out.csv"
        done = subprocess.run([REPLAY_TOOL, str(video), "--stages", stages, "--csv", str(out)],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        _direct[key] = (done.returncode, read_csv(out) if done.returncode == 0 else None)
    return _direct[key]


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    return [{k: v for k, v in row.items() if k not in UNSTABLE_COLUMNS} for row in rows]


def read_summary(outdir):
    with open(outdir / "summary.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == SUMMARY_HEADER
    return rows[1:]


def expected_row(listed, exit_status, rows):
    counts = [str(sum(r["status"] == s for r in rows)) for s in "012"]
    return [listed, str(exit_status), str(len(rows))] + counts


def write_list(path, lines):
    path.write_text("".join(line + "\n" for line in lines))
    return path


def track(slurm, *args, timeout=600):
    return subprocess.run([TRACK_VIDEOS, *map(str, args)], env=slurm.env, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=timeout)


def array_job_of(stdout):
    found = re.search(r"^array job (\d+):", stdout, re.M)
    assert found, stdout
    return found.group(1)


@pytest.mark.parametrize("stages, annotate", [("motion", False), ("motion,match", True)])
def test_every_csv_equals_the_tool_run_directly(slurm, videos, tmp_path, tmp_path_factory,
                                                stages, annotate):
    listed = [str(videos / n) for n in SAMPLES]
    video_list = write_list(tmp_path / "videos.txt",
                            ["# the sample videos", listed[0], "", *listed[1:], "   "])
    outdir = tmp_path / "out dir"
    result = track(slurm, "--tool", REPLAY_TOOL, "--stages", stages,
                   *(["--annotate"] if annotate else []), "--sbatch-arg=--array=%3", "--wait",
                   video_list, outdir)
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(r"^summary job \d+:", result.stdout, re.M), result.stdout

    expected = []
    for name, path in zip(SAMPLES, listed):
        status, rows = direct_run(path, stages, tmp_path_factory)
        assert status == 0, name
        stem = name.rsplit(".", 1)[0]
        assert read_csv(outdir / (stem + ".csv")) == rows, name
        if annotate:
            # The marked video holds every frame: the tool reads as many back.
            _, marked = direct_run(outdir / (stem + ".avi"), "motion", tmp_path_factory)
            assert len(marked) == len(rows), name
        else:
            assert not (outdir / (stem + ".avi")).exists()
        expected.append(expected_row(path, 0, rows))
    assert read_summary(outdir) == expected


def test_missing_video_fails_alone_and_rerun_replaces_its_rows(slurm, videos, tmp_path,
                                                               tmp_path_factory):
    outdir = tmp_path / "out"
    megamind, tree, bugy = (str(videos / n) for n in
                            ("Megamind.avi", "tree.avi", "Megamind_bugy.avi"))
    first = track(slurm, "--tool", REPLAY_TOOL, "--wait",
                  write_list(tmp_path / "first.txt", [megamind, tree]), outdir)
    assert first.returncode == 0, first.stdout + first.stderr

    missing = str(tmp_path / "no such video.avi")
    second = track(slurm, "--tool", REPLAY_TOOL, "--stages", "motion,match", "--wait",
                   write_list(tmp_path / "second.txt", [tree, missing, bugy]), outdir)
    assert second.returncode != 0
    assert "1 of 3 videos failed" in second.stderr
    assert f"{missing}: exit status 1" in second.stderr
    assert tree not in second.stderr and bugy not in second.stderr

    _, megamind_rows = direct_run(megamind, "motion", tmp_path_factory)
    _, tree_rows = direct_run(tree, "motion,match", tmp_path_factory)
    _, bugy_rows = direct_run(bugy, "motion,match", tmp_path_factory)
    assert read_csv(outdir / "tree.csv") == tree_rows
    assert read_csv(outdir / "Megamind_bugy.csv") == bugy_rows
    assert read_csv(outdir / "Megamind.csv") == megamind_rows
    assert not (outdir / "no such video.csv").exists()
    # The first run's rows keep their places, the second run's replace or follow them.
    assert read_summary(outdir) == [
        expected_row(megamind, 0, megamind_rows),
        expected_row(tree, 0, tree_rows),
        [missing, "1", "", "", "", ""],
        expected_row(bugy, 0, bugy_rows),
    ]


@pytest.mark.parametrize("lines, message", [
    (["a/clip.avi", "b/other.avi", "c/clip.mp4"], "'a/clip.avi' and 'c/clip.mp4'"),
    (["clips/summary.mkv"], "summary.csv"),
    (["# nothing but a comment", ""], "names no video"),
])
def test_bad_list_submits_nothing(slurm, tmp_path, lines, message):
    before = slurm.jobs()
    outdir = tmp_path / "out"
    result = track(slurm, "--tool", REPLAY_TOOL, write_list(tmp_path / "list.txt", lines), outdir)
    assert result.returncode == 2
    assert message in result.stderr
    assert result.stdout == ""
    # Ended jobs may be forgotten meanwhile; no new one may appear.
    assert set(slurm.jobs()) <= set(before)
    assert not outdir.exists()


def test_cancelled_task_is_reported_and_spoils_no_other(slurm, videos, tmp_path,
                                                        tmp_path_factory):
    # The real tool, except on the video named slow, where it waits to be cancelled.
    tool = tmp_path / "tool"
    tool.write_text(f"""#!/bin/bash
case $1 in
  */slow.avi) for i in $(seq 120); do sleep 1; done; exit 0 ;;
esac
exec '{REPLAY_TOOL}' "$@"
""")
    tool.chmod(0o755)
    (videos.parent / "slow.avi").touch()
    slow, tree = str(videos.parent / "slow.avi"), str(videos / "tree.avi")
    outdir = tmp_path / "out"
    process = subprocess.Popen(
        [TRACK_VIDEOS, "--tool", str(tool), "--wait",
         str(write_list(tmp_path / "list.txt", [tree, slow])), str(outdir)],
        env=slurm.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    try:
        array_job = array_job_of(process.stdout.readline())
        task = array_job + "_1"
        deadline = time.monotonic() + 120
        while subprocess.run(["squeue", "-h", "-j", task, "-o", "%T"], env=slurm.env,
                             capture_output=True, text=True).stdout.strip() != "RUNNING":
            assert time.monotonic() < deadline, "the slow task never ran"
            time.sleep(0.3)
        subprocess.run(["scancel", task], env=slurm.env, check=True)
        stdout, stderr = process.communicate(timeout=300)
    finally:
        if process.poll() is None:
            process.kill()
    assert process.returncode == 1
    assert f"{slow}: exit status cancelled" in stderr
    _, tree_rows = direct_run(tree, "motion", tmp_path_factory)
    assert read_csv(outdir / "tree.csv") == tree_rows
    assert read_summary(outdir) == [expected_row(tree, 0, tree_rows),
                                    [slow, "cancelled", "", "", "", ""]]


@pytest.mark.parametrize("options, extra, job_name, throttle", [
    ([], [], "track-videos", None),
    (["--stages=motion,match", "--resize", "320x240", "--annotate",
      "--sbatch-arg=--job-name=clips", "--sbatch-arg", "--array=%2"],
     ["--annotate", "{out}/clip.avi", "--resize", "320x240"], "clips", "2"),
])
def test_tool_and_sbatch_get_their_arguments(slurm, tmp_path, options, extra, job_name,
                                              throttle):
    # A stand-in tool that keeps its arguments, one a line, and writes a CSV of two frames.
    record = tmp_path / "arguments"
    tool = tmp_path / "tool"
    tool.write_text(f"""#!/bin/bash
printf '%s\\n' "$@" > '{record}'
printf 'frame,status,x,y,width,height,match_level,time_ms\\n0,1,0,0,1,1,0,0.1\\n1,0,0,0,0,0,0,0.1\\n' > "$5"
""")
    tool.chmod(0o755)
    os.mkdir(tmp_path / "in")
    outdir = tmp_path / "out, 100%"
    video_list = write_list(tmp_path / "list.txt", ["in/clip.avi"])
    result = subprocess.run([TRACK_VIDEOS, "--tool", str(tool), *options, "--wait",
                             str(video_list), str(outdir)], env=slurm.env, cwd=tmp_path,
                            capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    stages = "motion,match" if "--stages=motion,match" in options else "motion"
    # The tool writes into the run's scratch folder; the task gives the outputs their names.
    scratch = re.escape(f"{outdir}/.track-videos/run-") + r"[^/]+/scratch/0"
    recorded = record.read_text().splitlines()
    assert recorded[:4] == [str(tmp_path / "in/clip.avi"), "--stages", stages, "--csv"]
    assert re.fullmatch(scratch + "/clip.csv", recorded[4]), recorded
    expected_extra = [e.format(out=outdir) for e in extra]
    assert len(recorded[5:]) == len(expected_extra), recorded
    for got, want in zip(recorded[5:], expected_extra):
        if want.startswith(str(outdir) + "/"):
            assert re.fullmatch(scratch + re.escape(want[len(str(outdir)):]), got), recorded
        else:
            assert got == want, recorded
    assert (outdir / "clip.csv").read_text().startswith("frame,status,")
    assert read_summary(outdir) == [["in/clip.avi", "0", "2", "1", "1", "0"]]
    array_job = array_job_of(result.stdout)
    assert (outdir / "logs" / f"track-{array_job}_0.out").is_file()
    job = subprocess.run(["scontrol", "-o", "show", "job", array_job], env=slurm.env,
                         capture_output=True, text=True, check=True).stdout
    assert f" JobName={job_name} " in job
    if throttle:
        assert f" ArrayTaskThrottle={throttle} " in job
    else:
        assert "ArrayTaskThrottle" not in job


@pytest.mark.parametrize("args, message", [
    (["--stages", "match", "l", "o"], "--stages takes motion or motion,match"),
    (["--resize", "640", "l", "o"], "--resize takes WxH"),
    # The tool's own limits: sides from 1 to 16384.
    (["--resize", "20000x20000", "l", "o"], "each from 1 to 16384, not '20000x20000'"),
    (["--resize=16385x480", "l", "o"], "each from 1 to 16384"),
    (["--resize", "640x0", "l", "o"], "each from 1 to 16384"),
    (["--resize", "1000000000000000000x480", "l", "o"], "each from 1 to 16384"),
    (["--sbatch-arg=--array=0-3", "l", "o"], "--array=%N"),
    # What the script sets itself, also by sbatch's abbreviations and short options.
    (["--sbatch-arg=--arr=0-2", "l", "o"], "'--arr=0-2': the array's range comes from LIST"),
    (["--sbatch-arg=--ar=%2", "l", "o"], "'--ar=%2': the array's range comes from LIST"),
    (["--sbatch-arg", "-a0-2", "l", "o"], "'-a0-2': the array's range comes from LIST"),
    (["--sbatch-arg=--test-only", "l", "o"], "'--test-only': the script needs its jobs"),
    (["--sbatch-arg=--te", "l", "o"], "'--te': the script needs its jobs"),
    (["--sbatch-arg=--output=x.out", "l", "o"], "'--output=x.out': the script names the logs"),
    (["--sbatch-arg=--outp=x.out", "l", "o"], "'--outp=x.out': the script names the logs"),
    (["--sbatch-arg=-o", "l", "o"], "'-o': the script names the logs"),
    (["--sbatch-arg=-Qox.out", "l", "o"], "'-Qox.out': the script names the logs"),
    (["--sbatch-arg=--error=x.err", "l", "o"], "'--error=x.err': the script names the logs"),
    (["--sbatch-arg=--er", "l", "o"], "'--er': the script names the logs"),
    (["--sbatch-arg=-ex.err", "l", "o"], "'-ex.err': the script names the logs"),
    (["--frobnicate", "l", "o"], "unknown option '--frobnicate'"),
    (["l"], "give LIST and OUTDIR"),
    (["--tool", "/nonexistent/tool", "l", "o"], "not an executable file"),
])
def test_bad_arguments(tmp_path, args, message):
    result = subprocess.run([TRACK_VIDEOS, *args], cwd=tmp_path, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, timeout=60)
    assert result.returncode == 2
    assert message in result.stderr
    assert not (tmp_path / "o").exists()


def test_help():
    result = subprocess.run([TRACK_VIDEOS, "--help"], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, timeout=60)
    assert result.returncode == 0
    assert result.stdout.startswith("usage: track-videos.sh")
    assert "summary.csv" in result.stdout


@pytest.mark.parametrize("where, outdir", [
    ("", "out\\dir"),
    ("", "{tmp}/a\\b/out"),
    ("a\\b", "out"),  # relative, in a folder with a backslash
])
def test_outdir_that_slurm_cannot_name_is_refused(tmp_path, where, outdir):
    # Slurm drops a backslash from a log's name and then expands no %: the jobs could never
    # start. Refused before Slurm is asked (no cluster here), in one line.
    cwd = tmp_path / where
    cwd.mkdir(exist_ok=True)
    video_list = write_list(tmp_path / "list.txt", [os.environ["SAMPLE_VIDEO"]])
    result = subprocess.run([TRACK_VIDEOS, "--tool", REPLAY_TOOL, str(video_list),
                             outdir.format(tmp=tmp_path)], cwd=cwd, capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, timeout=60)
    assert result.returncode == 2
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and "backslash" in lines[0], result.stderr
    assert sorted(os.listdir(tmp_path)) == sorted(["list.txt"] + ([where] if where else []))
    assert not where or os.listdir(cwd) == []


def tool_keeping_arguments(tmp_path):
    """A stand-in tool that keeps its arguments, one a line, in arguments.TASK, and writes a
    CSV of two frames."""
    record = tmp_path / "arguments"
    tool = tmp_path / "tool"
    tool.write_text(f"""#!/bin/bash
printf '%s\\n' "$@" > '{record}'.$SLURM_ARRAY_TASK_ID
printf 'frame,status,x,y,width,height,match_level,time_ms\\n0,1,0,0,1,1,0,0.1\\n1,0,0,0,0,0,0,0.1\\n' > "$5"
""")
    tool.chmod(0o755)
    return tool, record


@pytest.mark.parametrize("videos, outdir, cdpath", [
    # URLs as the tool reads them go to it untouched; anything else is a path.
    ([("http://127.0.0.1:9/cam.avi", "http://127.0.0.1:9/cam.avi"),
      ("RTSP://127.0.0.1:9/live/door.mkv", "RTSP://127.0.0.1:9/live/door.mkv"),
      ("in/clip.avi", "{cwd}/in/clip.avi"),
      ("nonscheme://in/odd.avi", "{cwd}/nonscheme://in/odd.avi")], "out", None),
    # An exported CDPATH with a folder of OUTDIR's name.
    ([("in/clip.avi", "{cwd}/in/clip.avi")], "out", "{cwd}/elsewhere"),
    ([("in/clip.avi", "{cwd}/in/clip.avi")], "-out", None),
])
def test_videos_and_outdir_are_taken_as_given(slurm, tmp_path, videos, outdir, cdpath):
    tool, record = tool_keeping_arguments(tmp_path)
    env = dict(slurm.env)
    if cdpath:
        env["CDPATH"] = cdpath.format(cwd=tmp_path)
        os.makedirs(os.path.join(env["CDPATH"], outdir))
    lines = [line for line, _ in videos]
    write_list(tmp_path / "list.txt", lines)
    result = subprocess.run([TRACK_VIDEOS, "--tool", str(tool), "--wait", "--", "list.txt",
                             outdir], env=env, cwd=tmp_path, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"logs in {tmp_path}/{outdir}/logs\n" in result.stdout
    for i, (_, path) in enumerate(videos):
        given = (tmp_path / f"arguments.{i}").read_text().splitlines()[0]
        assert given == path.format(cwd=tmp_path)
    assert read_summary(tmp_path / outdir) == [[line, "0", "2", "1", "1", "0"]
                                               for line in lines]
    if cdpath:
        assert os.listdir(os.path.join(env["CDPATH"], outdir)) == []


def test_failed_videos_and_their_logs_are_named_exactly(slurm, videos, tmp_path):
    # Missing videos whose paths hold a tab, spaces at both ends, a backslash and a %.
    lines = [str(videos / "tree.avi"), "vids/gone\tpart.avi", "  spaced out .avi  ",
             "back\\slash 100%.avi"]
    outdir = tmp_path / "out"
    result = subprocess.run([TRACK_VIDEOS, "--tool", REPLAY_TOOL, "--wait",
                             str(write_list(tmp_path / "list.txt", lines)), str(outdir)],
                            env=slurm.env, cwd=tmp_path, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, timeout=300)
    assert result.returncode == 1, result.stdout + result.stderr
    array_job = array_job_of(result.stdout)
    logs = [outdir / "logs" / f"track-{array_job}_{i}.out" for i in (1, 2, 3)]
    assert result.stderr.splitlines() == [
        "track-videos.sh: 3 of 4 videos failed:",
        *(f"  {line}: exit status 1 (log: {log})" for line, log in zip(lines[1:], logs))]
    for line, log in zip(lines[1:], logs):
        assert f"cannot open video '{tmp_path}/{line}'" in log.read_text(), log
    assert [row[:2] for row in read_summary(outdir)] == [
        [lines[0], "0"], *([line, "1"] for line in lines[1:])]


@pytest.fixture(scope="module")
def long_video(tmp_path_factory):
    """vtest.avi five times over, small: a run the test can stop halfway."""
    if shutil.which("ffmpeg") is None:
        pytest.fail("no ffmpeg; ./test.sh installs it", pytrace=False)
    video = tmp_path_factory.mktemp("long") / "long.avi"
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-stream_loop", "4",
                    "-i", os.environ["SAMPLE_VIDEO"], "-vf", "scale=384:288", "-c:v", "mpeg4",
                    "-q:v", "31", str(video)], check=True, timeout=300)
    return video


def replay_processes(video):
    """Ids of the replay tool's processes that read the video."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv[:2] == [os.fsencode(REPLAY_TOOL), os.fsencode(video)]:
            found.append(int(pid))
    return found


def test_cancelled_task_keeps_earlier_outputs(slurm, long_video, tmp_path):
    # The real tool: stopped by SIGTERM, it keeps the frames done as for a Ctrl-C, which must
    # not replace what an earlier run wrote.
    outdir = tmp_path / "out"
    video_list = write_list(tmp_path / "list.txt", [str(long_video)])
    command = [TRACK_VIDEOS, "--tool", REPLAY_TOOL, "--annotate", "--resize", "64x48", "--wait",
               str(video_list), str(outdir)]
    first = track(slurm, *command[1:])
    assert first.returncode == 0, first.stdout + first.stderr
    csv_bytes = (outdir / "long.csv").read_bytes()
    avi_bytes = (outdir / "long.avi").read_bytes()
    assert len(read_csv(outdir / "long.csv")) == 5 * 795

    process = subprocess.Popen(command, env=slurm.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stopped = []
    try:
        array_job = array_job_of(process.stdout.readline())
        # Halfway: the tool has written rows into its unfinished CSV (found wherever it is) and
        # is held there, so that the cancel cannot come after its end.
        deadline = time.monotonic() + 120
        while not any(p.name.endswith(".partial") and p.stat().st_size > 0
                      for p in outdir.rglob(".target-tracker-replay-*")):
            assert process.poll() is None and time.monotonic() < deadline, \
                "the tool never started writing"
            time.sleep(0.02)
        stopped = replay_processes(long_video)
        assert stopped, "the tool ended before it was stopped"
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        # Slurm sends SIGCONT and SIGTERM to the task's processes (SIGKILL after KillWait).
        subprocess.run(["scancel", array_job], env=slurm.env, check=True)
        stdout, stderr = process.communicate(timeout=300)
    finally:
        for pid in stopped:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        if process.poll() is None:
            process.kill()
    assert process.returncode == 1, stdout + stderr
    assert f"{long_video}: exit status cancelled" in stderr
    log = (outdir / "logs" / f"track-{array_job}_0.out").read_text()
    assert "SIGTERM" in log, log  # the tool was ended halfway, and said so
    assert (outdir / "long.csv").read_bytes() == csv_bytes
    assert (outdir / "long.avi").read_bytes() == avi_bytes
    assert read_summary(outdir) == [[str(long_video), "cancelled", "", "", "", ""]]
    # Nothing of the cancelled run is left: no unfinished file, no scratch folder.
    left = sorted(str(p.relative_to(outdir)) for p in outdir.rglob("*")
                  if p.is_file() and p.parent.name != "logs")
    assert left == [".track-videos/lock", "long.avi", "long.csv", "summary.csv"]
