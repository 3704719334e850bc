# Shell functions that scripts/run and scripts/test share; sourced, not run.

# Says, in one line, why this user cannot build here: the first of the
# given paths (relative to the tree) that exists and cannot be written.
# False when one cannot be written.
#   writable_tree PROGRAM PATH...
writable_tree() {
  local prog=$1 f
  shift
  for f in "$@"; do
    if [ -e "$f" ] && [ ! -w "$f" ]; then
      echo "$prog: cannot write $(realpath "$f") (it belongs to $(stat -c %U "$f")): run as that user or root, or from a clone of your own" >&2
      return 1
    fi
  done
}

# A step that can be stopped as a whole: the command runs in a session of
# its own (a terminal's Ctrl-C reaches only the script, which then stops
# the step with everything it started), with SIGINT and SIGQUIT at their
# defaults as in a foreground command. Sets stage_pid.
#   start_stage COMMAND...
start_stage() {
  setsid --wait env --default-signal=INT,QUIT "$@" &
  stage_pid=$!
}

# What this script started that still runs: every process descended from
# it, and whatever is left in the session of its last step after that
# step's leader died (init adopts orphans). Found anew each time, so a
# signal that came before the step's pid was noted still finds the step.
stage_tree() {
  local f line pid ppid sid state queue p
  local -A kids=() in_session=() live=() seen=()
  for f in /proc/[0-9]*/stat; do
    { read -r line <"$f"; } 2>/dev/null || continue
    pid=${line%% *}
    read -r state ppid _ sid _ <<<"${line##*) }"
    [ "$state" = Z ] || live[$pid]=1
    kids[$ppid]+=" $pid"
    [ -n "${stage_pid:-}" ] && [ "$sid" = "$stage_pid" ] && in_session[$pid]=1
  done
  # Not this script, nor the subshell that runs this search.
  seen[$$]=1 seen[$BASHPID]=1
  queue="${kids[$$]:-} ${!in_session[*]}"
  while [ -n "${queue// /}" ]; do
    read -r p queue <<<"$queue"
    [ -n "${seen[$p]:-}" ] && continue
    seen[$p]=1
    [ -n "${live[$p]:-}" ] && echo "$p"
    queue+=" ${kids[$p]:-}"
  done
}

# Stops what this script started (its step, with every process the step
# started): SIGTERM to all at once (a test's own clean-up runs, the run
# command's chassis stops its cards and namespaces), up to SECONDS for them
# to end, then SIGKILL for the rest. Says what it waits for when that takes
# a while.
#   stop_stage PROGRAM SECONDS
stop_stage() {
  local prog=$1 ticks=$(($2 * 10)) pids left n=0
  pids=$(stage_tree)
  if [ -n "$pids" ]; then kill -TERM $pids 2>/dev/null || true; fi
  while left=$(stage_tree) && [ -n "$left" ] && [ $n -lt $ticks ]; do
    n=$((n + 1))
    if [ $((n % 100)) -eq 0 ]; then echo "$prog: waiting for $(wc -w <<<"$left") processes to stop" >&2; fi
    sleep 0.1
  done
  if [ -n "$left" ]; then kill -KILL $left 2>/dev/null || true; fi
  wait 2>/dev/null || true
  stage_pid=""
}
