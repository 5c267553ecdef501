#!/bin/bash
# track-videos.sh: runs target-tracker-replay over a list of videos as one Slurm array job (one
# task per video), then a summary job that writes OUTDIR/summary.csv. See --help.
#
# The same file is the job script of both jobs (sbatch sends a copy of it to the node, so the
# jobs cannot rely on files beside it): `--task RUNDIR ...` runs one array task and
# `--summarize RUNDIR ARRAY_JOB_ID` writes the summary. RUNDIR (OUTDIR/.track-videos/run-*)
# holds the run's list and the exit status that each task records.
set -euo pipefail
# A relative cd would search it (and print the folder it found there).
unset CDPATH

readonly program=track-videos.sh
readonly summary_header=video,exit_status,frames,status_0,status_1,status_2

usage() {
  cat <<'EOF'
usage: track-videos.sh [--tool PATH] [--stages motion|motion,match] [--resize WxH]
                       [--annotate] [--wait] [--sbatch-arg ARG]... LIST OUTDIR
       track-videos.sh --help

Tracks every video of LIST with target-tracker-replay on a Slurm cluster: one array job with
one task per video, then a summary job that starts when every task has ended.

LIST is a text file with one video path per line; blank lines and lines starting with # (after
any blanks) are ignored, a path is the whole line (spaces included). Relative paths are taken
from the current folder; a network URL that the tool reads (http://, rtsp://, udp://, ...) goes
to it as it is. For each video, NAME being its file name without the extension, a task writes
  OUTDIR/NAME.csv      the tool's CSV, one row per frame
  OUTDIR/NAME.avi      the annotated video (with --annotate)
and the summary job writes OUTDIR/summary.csv, one row per video in the list's order:
  video,exit_status,frames,status_0,status_1,status_2
(the path as listed, the tool's exit status, the frame count and the cycles with each status).
A task that never recorded an exit status shows Slurm's word for its end there (cancelled,
timeout, out_of_memory, node_fail, ...) or "missing". A task writes into a scratch folder under
OUTDIR/.track-videos/ and its outputs take their names only when the tool has ended by itself:
a task that Slurm cancels, ends at its time limit or preempts (SIGTERM) leaves an earlier
NAME.csv and NAME.avi as they were. A rerun over the same OUTDIR replaces the rows of the videos
it runs and keeps the others. Slurm's logs go to OUTDIR/logs/; OUTDIR's path cannot hold a
backslash (Slurm's log names cannot).

  --tool PATH         the replay tool (default: target-tracker-replay on PATH)
  --stages S          motion (the default) or motion,match, passed to the tool
  --resize WxH        passed to the tool (only when given), each side from 1 to 16384
  --annotate          also write OUTDIR/NAME.avi
  --wait              return when the summary job has ended: exit 0 only when every
                      task succeeded, else name the failed videos and exit 1
  --sbatch-arg ARG    one more argument for sbatch, for both jobs (repeatable), e.g.
                      --sbatch-arg=--partition=short --sbatch-arg=--time=30
                      --sbatch-arg=--array=%8 runs at most 8 tasks at once;
                      what the script sets itself is refused, in any abbreviation or
                      short form: --array (but for --array=%N), --output, --error and
                      --test-only
Nothing site-specific is set: partition, account, time and memory come from --sbatch-arg or
your Slurm defaults. OUTDIR, LIST's videos and the tool must be reachable from every node.

Prints the job ids. Exit status: 0 submitted (with --wait: every video tracked), 1 a failure
(sbatch, a failed video), 2 bad arguments or a bad LIST (nothing is submitted).
EOF
}

die() {
  echo "$program: $1" >&2
  exit "${2:-1}"
}

bad_arguments() {
  echo "$program: $1" >&2
  echo "Try '$program --help'." >&2
  exit 2
}

# A video's NAME: its file name without the last extension (a leading dot is no extension).
video_name() {
  local base=${1##*/} name
  name=${base%.*}
  [ -n "$name" ] || name=$base
  printf '%s' "$name"
}

csv_field() {
  local value=$1
  case $value in
    *[,\"$'\r']*) printf '"%s"' "${value//\"/\"\"}" ;;
    *) printf '%s' "$value" ;;
  esac
}

# Frames and cycles with status 0, 1 and 2 of a replay CSV, found by the column's name.
count_cycles() {
  awk -F, '
    NR == 1 { for (i = 1; i <= NF; i++) if ($i == "status") col = i; if (!col) exit 3; next }
    { frames++; seen[$col]++ }
    END { if (col) printf "%d,%d,%d,%d", frames, seen[0], seen[1], seen[2] }' "$1"
}

# ---- one array task -------------------------------------------------------------------------

run_task() {
  local rundir=$1 tool=$2 stages=$3 annotate=$4 resize=${5:-}
  local index=${SLURM_ARRAY_TASK_ID:?not run as a Slurm array task}
  local outdir path name rc
  outdir=${rundir%/.track-videos/*}
  path=$(sed -n "$((index + 1))p" "$rundir/paths")
  name=$(sed -n "$((index + 1))p" "$rundir/names")
  [ -n "$path" ] || die "task $index: no such line in $rundir/paths"

  # The tool writes into the run's scratch folder; its outputs take their names in OUTDIR only
  # when it ended by itself. Cancelled, out of time or preempted, a task gets SIGTERM with its
  # tool, and the tool then keeps the frames done, as for a person's Ctrl-C: that must not
  # replace an earlier complete NAME.csv. An output name that is no regular file (a folder the
  # tool refuses, a device it writes in place) goes to the tool as it is.
  local scratch=$rundir/scratch/$index final i
  local -a finals=("$outdir/$name.csv") outputs=()
  [ "$annotate" = 1 ] && finals+=("$outdir/$name.avi")
  for final in "${finals[@]}"; do
    if [[ -e $final && ! -f $final ]]; then
      outputs+=("$final")
    else
      outputs+=("$scratch/${final##*/}")
    fi
  done
  rm -rf -- "$scratch"
  mkdir -p -- "$scratch"

  local args=("$path" --stages "$stages" --csv "${outputs[0]}")
  [ "$annotate" = 1 ] && args+=(--annotate "${outputs[1]}")
  [ -n "$resize" ] && args+=(--resize "$resize")

  # Cancelled or out of time, Slurm signals the tool and this shell alike: drop the tool's
  # outputs and record nothing, so that the summary asks Slurm how the task ended instead of
  # reading 143. (After KillWait, Slurm's SIGKILL leaves the scratch folder to the summary.)
  trap 'rm -rf -- "$scratch"; exit 143' TERM
  echo "$program: task $index: $path -> $outdir/$name.csv"
  rc=0
  "$tool" "${args[@]}" </dev/null || rc=$?

  # A tool ended by a signal (128+N) did not end by itself either.
  if [ "$rc" -lt 128 ]; then
    for i in "${!finals[@]}"; do
      if [ "${outputs[i]}" != "${finals[i]}" ] && [ -f "${outputs[i]}" ] &&
        ! publish "${outputs[i]}" "${finals[i]}"; then
        echo "$program: task $index: cannot write '${finals[i]}'" >&2
        [ "$rc" != 0 ] || rc=1
      fi
    done
  fi
  rm -rf -- "$scratch"

  mkdir -p "$rundir/status"
  printf '%s\n' "$rc" >"$rundir/status/.$index.tmp"
  mv -f "$rundir/status/.$index.tmp" "$rundir/status/$index"
  trap - TERM
  exit "$rc"
}

# Gives the tool's finished output FILE the name FINAL as the tool itself would have: through
# symbolic links, with the mode of the file it replaces.
publish() {
  local file=$1 final=$2 target
  target=$(readlink -m -- "$final" && echo .) || return 1
  target=${target%$'\n.'}
  [ ! -f "$target" ] || chmod --reference="$target" -- "$file" || return 1
  mv -f -- "$file" "$target"
}

# ---- the summary job ------------------------------------------------------------------------

# How Slurm says a task ended, for a task that recorded no exit status: accounting first, else
# (none, or not up to date yet) the controller, which remembers ended jobs for MinJobAge.
slurm_end() {
  local job=$1 state
  state=$(sacct -n -X -P -j "$job" -o State 2>/dev/null | head -n 1) || state=
  state=${state%% *}  # "CANCELLED by 1234"
  if ! ended_by_slurm "$state"; then
    state=$(scontrol -o show job "$job" 2>/dev/null |
      sed -n 's/.*[[:space:]]JobState=\([A-Z_]*\).*/\1/p') || state=
  fi
  if ended_by_slurm "$state"; then
    printf '%s' "${state,,}"
  else
    printf 'missing'
  fi
}

# The states of a task that Slurm ended, not the task itself.
ended_by_slurm() {
  case $1 in
    CANCELLED | TIMEOUT | OUT_OF_MEMORY | NODE_FAIL | PREEMPTED | BOOT_FAIL | DEADLINE) return 0 ;;
    *) return 1 ;;
  esac
}

summarize() {
  local rundir=$1 array_job=$2
  local outdir=${rundir%/.track-videos/*} summary
  summary=$outdir/summary.csv

  local -a videos names
  mapfile -t videos <"$rundir/videos"
  mapfile -t names <"$rundir/names"

  local -A row_of=()
  local failed="" i status counts
  for i in "${!videos[@]}"; do
    status=
    [ -f "$rundir/status/$i" ] && status=$(<"$rundir/status/$i")
    [ -n "$status" ] || status=$(slurm_end "${array_job}_$i")
    counts=,,,
    if [ "$status" = 0 ]; then
      counts=$(count_cycles "$outdir/${names[i]}.csv") || counts=,,,
    else
      # By index: --wait names the video from its own list (a path may hold any byte but a
      # newline, a status never holds a space).
      failed+="$i $status"$'\n'
    fi
    row_of[${names[i]}]="$(csv_field "${videos[i]}"),$status,$counts"
  done

  # One summary writer at a time per OUTDIR; the rows of an earlier run keep their places, and
  # those of this run's videos (by NAME, as their files are) are replaced there.
  exec 9>"$outdir/.track-videos/lock"
  flock 9
  local tmp line video key
  local -A written=()
  tmp=$(mktemp "$outdir/.summary.csv.XXXXXX")
  {
    echo "$summary_header"
    if [ -f "$summary" ]; then
      while IFS= read -r line || [ -n "$line" ]; do
        [ "$line" = "$summary_header" ] && continue
        # The last five fields never hold a comma; the video's path is the rest.
        video=${line%,*,*,*,*,*}
        [ "$video" != "$line" ] || continue
        case $video in
          \"*\") video=${video:1:${#video}-2} && video=${video//\"\"/\"} ;;
        esac
        key=$(video_name "$video")
        if [ -n "${row_of[$key]+set}" ]; then
          [ -n "${written[$key]+set}" ] || printf '%s\n' "${row_of[$key]}"
        else
          printf '%s\n' "$line"
        fi
        written[$key]=1
      done <"$summary"
    fi
    for i in "${!names[@]}"; do
      [ -n "${written[${names[i]}]+set}" ] || printf '%s\n' "${row_of[${names[i]}]}"
    done
  } >"$tmp"
  chmod 644 "$tmp"
  mv -f "$tmp" "$summary"
  flock -u 9

  # What --wait reads (and removes, with the folder); the rest is not needed any more.
  printf '%s' "$failed" >"$rundir/.result.tmp"
  mv -f "$rundir/.result.tmp" "$rundir/result"
  rm -rf "$rundir/status" "$rundir/scratch" "$rundir/videos" "$rundir/paths" "$rundir/names"
  echo "$program: wrote $summary (${#videos[@]} videos, $(printf '%s' "$failed" | grep -c .) failed)"
}

# ---- submission -----------------------------------------------------------------------------

job_id() {
  # sbatch --parsable prints "ID" or "ID;CLUSTER".
  printf '%s' "${1%%;*}"
}

# Waits until the summary job has written its result, or has ended without one. The result
# file is looked at every second; Slurm is asked only now and then.
wait_for_summary() {
  local job=$1 result=$2 state tick=0 gone=""
  while [ ! -f "$result" ]; do
    if [ -n "$gone" ]; then
      # Ended: give a shared file system a little time to show the result here.
      [ $((tick - gone)) -lt 30 ] || return 1
    elif [ $((tick % 10)) -eq 0 ]; then
      if state=$(squeue -h -t all -j "$job" -o %T 2>&1); then
        case $state in
          "" | COMPLETED | FAILED | CANCELLED* | TIMEOUT | OUT_OF_MEMORY | NODE_FAIL | PREEMPTED | \
            BOOT_FAIL | DEADLINE) gone=$tick ;;
        esac
      else
        # A forgotten job is an ended one; anything else (the controller busy) is tried again.
        case $state in *"Invalid job id"*) gone=$tick ;; esac
      fi
    fi
    sleep 1
    tick=$((tick + 1))
  done
  return 0
}

# The tool's own rule for --resize (tools/replay_options.cpp): two whole numbers of at most 18
# digits, each from 1 to the tool's largest side.
readonly max_resize_side=16384
valid_size() {
  [[ $1 =~ ^([0-9]{1,18})x([0-9]{1,18})$ ]] &&
    [ $((10#${BASH_REMATCH[1]})) -ge 1 ] && [ $((10#${BASH_REMATCH[1]})) -le $max_resize_side ] &&
    [ $((10#${BASH_REMATCH[2]})) -ge 1 ] && [ $((10#${BASH_REMATCH[2]})) -le $max_resize_side ]
}

# A network URL as the tool takes one (tools/video_source.cpp): SCHEME://..., the scheme (in any
# case) one of those it reads. Anything else is a file path.
is_url() {
  local scheme=${1%%://*}
  [ "$scheme" != "$1" ] || return 1
  case ${scheme,,} in
    http | https | rtsp | rtsps | rtmp | rtmps | rtmpt | rtmpts | rtp | srt | tcp | tls | udp | \
      mmsh | mmst | ftp) return 0 ;;
    *) return 1 ;;
  esac
}

# Which of the sbatch options that the script sets itself an sbatch argument would set, if any:
# array, output, error or test-only. sbatch takes a long option by any prefix that is unique (two
# letters for these; one is ambiguous and sbatch refuses it), and a short one within a cluster
# of flags (-Qo FILE is -Q -o FILE).
sbatch_option_of() {
  local arg=$1 long option
  case $arg in
    --?*)
      long=${arg#--}
      long=${long%%=*}
      [ ${#long} -ge 2 ] || return 0
      for option in array output error test-only; do
        [[ $option != "$long"* ]] || {
          printf '%s' "$option"
          return 0
        }
      done
      ;;
    -?*)
      local flags=${arg#-} i
      for ((i = 0; i < ${#flags}; i++)); do
        case ${flags:i:1} in
          a) printf array && return 0 ;;
          o) printf output && return 0 ;;
          e) printf error && return 0 ;;
          [HOQsvVWh]) ;; # flags without a value
          *) return 0 ;; # an option whose value is the rest
        esac
      done
      ;;
  esac
  return 0
}

submit() {
  local tool="" stages=motion resize="" annotate=0 wait=0 throttle=""
  local -a sbatch_args=() positional=()
  while [ $# -gt 0 ]; do
    local arg=$1 value=""
    case $arg in
      --tool=* | --stages=* | --resize=* | --sbatch-arg=*)
        value=${arg#*=}
        arg=${arg%%=*}
        ;;
      --tool | --stages | --resize | --sbatch-arg)
        [ $# -ge 2 ] || bad_arguments "$arg needs a value"
        value=$2
        shift
        ;;
    esac
    case $arg in
      --help)
        usage
        exit 0
        ;;
      --tool) tool=$value ;;
      --stages)
        case $value in
          motion | motion,match) stages=$value ;;
          *) bad_arguments "--stages takes motion or motion,match, not '$value'" ;;
        esac
        ;;
      --resize)
        valid_size "$value" || bad_arguments \
          "--resize takes WxH (e.g. 640x480), each from 1 to $max_resize_side, not '$value'"
        resize=$value
        ;;
      --annotate) annotate=1 ;;
      --wait) wait=1 ;;
      --sbatch-arg)
        case $value in
          --array=%*) throttle=${value#--array=} ;;
          *)
            local why=""
            case $(sbatch_option_of "$value") in
              array)
                why="the array's range comes from LIST; --sbatch-arg=--array=%N limits it to N"
                why+=" tasks at once"
                ;;
              output | error) why="the script names the logs itself (OUTDIR/logs/)" ;;
              test-only) why="the script needs its jobs submitted, not tested" ;;
            esac
            [ -z "$why" ] || bad_arguments "--sbatch-arg '$value': $why"
            sbatch_args+=("$value")
            ;;
        esac
        ;;
      --)
        shift
        positional+=("$@")
        break
        ;;
      -?*) bad_arguments "unknown option '$arg'" ;;
      *) positional+=("$arg") ;;
    esac
    shift
  done
  [ ${#positional[@]} -eq 2 ] || bad_arguments "give LIST and OUTDIR"
  local list=${positional[0]} outdir=${positional[1]}
  [ -n "$outdir" ] || bad_arguments "OUTDIR is an empty name"
  # Absolute from here on: no cd or mkdir takes it for an option (-x) or for a place to look
  # for it. Slurm drops every backslash from a log's name and then expands no %, so a folder
  # with one in its path cannot hold the logs (a % is given to Slurm as %%).
  local given=$outdir
  if [[ $outdir != /* ]]; then
    if [ "$PWD" = / ]; then outdir=/$outdir; else outdir=$PWD/$outdir; fi
  fi
  if [[ $outdir == *\\* ]]; then
    local why="which Slurm's log names cannot hold; choose another folder"
    die "OUTDIR '$outdir' has a backslash in its path, $why" 2
  fi
  [[ -z $throttle || $throttle =~ ^%[1-9][0-9]*$ ]] ||
    bad_arguments "--sbatch-arg=--array=%N takes a number N, not '$throttle'"

  if [ -z "$tool" ]; then
    tool=$(command -v target-tracker-replay) ||
      bad_arguments "target-tracker-replay is not on PATH; give --tool PATH"
  fi
  [[ $tool == /* ]] || tool=$PWD/$tool
  [[ -f $tool && -x $tool ]] || bad_arguments "--tool '$tool' is not an executable file"

  # The list, read and checked before anything is created or submitted.
  [[ -f $list && -r $list ]] || bad_arguments "cannot read LIST '$list'"
  local -a videos=() paths=() names=()
  local -A first_of=()
  local line name
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    name=$(video_name "$line")
    [ -n "$name" ] || bad_arguments "'$line' names no file"
    if [ -n "${first_of[$name]+set}" ]; then
      bad_arguments "two videos have the name '$name' (their outputs would be the same files): '${first_of[$name]}' and '$line'"
    fi
    [ "$name" != summary ] ||
      bad_arguments "the video '$line' would write summary.csv, the summary's own file; rename it"
    first_of[$name]=$line
    videos+=("$line")
    names+=("$name")
    if [[ $line == /* ]] || is_url "$line"; then paths+=("$line"); else paths+=("$PWD/$line"); fi
  done <"$list"
  [ ${#videos[@]} -gt 0 ] || bad_arguments "LIST '$list' names no video"

  command -v sbatch >/dev/null || die "sbatch is not on PATH (is Slurm's client installed?)"
  # sbatch's own settings of what the script sets: an array range would make the summary job
  # an array too, and an error file would take the logs' other half.
  unset SBATCH_ARRAY_INX SBATCH_ERROR
  mkdir -p "$outdir/logs" "$outdir/.track-videos" || die "cannot create OUTDIR '$given'"
  # Without . and .., and kept whole if it ends in a newline.
  outdir=$(cd "$outdir" && pwd && echo .)
  outdir=${outdir%$'\n.'}
  local rundir
  rundir=$(mktemp -d "$outdir/.track-videos/run-XXXXXX") || die "cannot write in '$outdir'"
  chmod 755 "$rundir"
  printf '%s\n' "${videos[@]}" >"$rundir/videos"
  printf '%s\n' "${paths[@]}" >"$rundir/paths"
  printf '%s\n' "${names[@]}" >"$rundir/names"

  local self logs
  self=$(readlink -f "${BASH_SOURCE[0]}")
  logs=${outdir//%/%%}/logs  # sbatch expands % in file names
  local last=$((${#videos[@]} - 1)) out array_job summary_job
  local task_args=("$rundir" "$tool" "$stages" "$annotate")
  [ -n "$resize" ] && task_args+=("$resize")

  # Ours first where the user may choose otherwise (name, logs), the user's, then what the run
  # depends on.
  out=$(sbatch --job-name=track-videos --output="$logs/track-%A_%a.out" "${sbatch_args[@]}" \
    --array="0-$last$throttle" --parsable "$self" --task "${task_args[@]}") || {
    rm -rf "$rundir"
    die "sbatch refused the array job; nothing was submitted"
  }
  array_job=$(job_id "$out")
  [[ $array_job =~ ^[0-9]+$ ]] || {
    rm -rf "$rundir"
    die "sbatch printed no job id for the array job ('$out')"
  }
  if ! out=$(sbatch --job-name=track-videos-summary --output="$logs/summary-%j.out" \
    "${sbatch_args[@]}" --dependency="afterany:$array_job" --parsable \
    "$self" --summarize "$rundir" "$array_job"); then
    scancel "$array_job" || true
    rm -rf "$rundir"
    die "sbatch refused the summary job; array job $array_job was cancelled"
  fi
  summary_job=$(job_id "$out")
  [[ $summary_job =~ ^[0-9]+$ ]] || {
    scancel "$array_job" || true
    rm -rf "$rundir"
    die "sbatch printed no job id for the summary job ('$out'); array job $array_job was cancelled"
  }
  echo "array job $array_job: ${#videos[@]} videos, logs in $outdir/logs"
  echo "summary job $summary_job: $outdir/summary.csv"
  [ "$wait" = 1 ] || exit 0

  wait_for_summary "$summary_job" "$rundir/result" ||
    die "summary job $summary_job ended without a summary; see $outdir/logs/summary-$summary_job.out"
  local -a failed
  local index status
  mapfile -t failed <"$rundir/result"
  rm -rf "$rundir"
  if [ ${#failed[@]} -eq 0 ]; then
    echo "all ${#videos[@]} videos tracked: $outdir/summary.csv"
    exit 0
  fi
  echo "$program: ${#failed[@]} of ${#videos[@]} videos failed:" >&2
  for line in "${failed[@]}"; do
    index=${line%% *}
    status=${line#* }
    printf '  %s: exit status %s (log: %s)\n' "${videos[index]}" "$status" \
      "$outdir/logs/track-${array_job}_$index.out" >&2
  done
  exit 1
}

case ${1:-} in
  --task)
    shift
    run_task "$@"
    ;;
  --summarize)
    shift
    summarize "$@"
    ;;
  *) submit "$@" ;;
esac
