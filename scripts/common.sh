# Shell functions that scripts/run, scripts/test and scripts/chassis share;
# sourced, not run.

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
# it, and whatever is left in the sessions of its steps (stage_pid, one or
# more separated by spaces) after a step's leader died (init adopts
# orphans). Found anew each time, so a signal that came before the step's
# pid was noted still finds the step.
stage_tree() {
  local f line pid ppid sid state queue p
  local -A kids=() in_session=() live=() seen=()
  for f in /proc/[0-9]*/stat; do
    { read -r line <"$f"; } 2>/dev/null || continue
    pid=${line%% *}
    read -r state ppid _ sid _ <<<"${line##*) }"
    [ "$state" = Z ] || live[$pid]=1
    kids[$ppid]+=" $pid"
    case " ${stage_pid:-} " in *" $sid "*) in_session[$pid]=1 ;; esac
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

# A loopback port (PROTO t for TCP, u for UDP) for a listener started
# next, that nothing on this machine uses and that the kernel never hands
# to an outgoing connection meanwhile (one inside its range took a chosen
# port now and then, and the listener could not have it): outside the
# range the kernel draws those ports from (RANGE_FILE, by default
# /proc/sys/net/ipv4/ip_local_port_range; 32768-60999 where it holds no
# range), from 10000 up where the range leaves room below it. False when
# every port tried is in use.
#   free_port PROTO [RANGE_FILE]
free_port() {
  local proto=$1 file=${2:-/proc/sys/net/ipv4/ip_local_port_range} lo=32768 hi=60999 a b first below above i p
  if read -r a b _ <"$file" 2>/dev/null && [[ $a =~ ^[0-9]{1,5}$ && $b =~ ^[0-9]{1,5}$ ]] && [ "$a" -le "$b" ]; then
    lo=$a hi=$b
  fi
  first=10000
  [ "$lo" -gt $((first + 1000)) ] || first=1024
  below=$((lo > first ? lo - first : 0))
  above=$((hi < 65535 ? 65535 - hi : 0))
  [ $((below + above)) -gt 0 ] || return 1
  for i in $(shuf -i 0-$((below + above - 1)) -n 200); do
    if [ "$i" -lt "$below" ]; then p=$((first + i)); else p=$((hi + 1 + i - below)); fi
    if [ -z "$(ss -Han"$proto" "sport = :$p")" ]; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Prints a block of status lines that the next block replaces on a
# terminal (standard output), so that what stands above the block (the
# run's addresses) stays. Each line takes as many rows as it wraps into at
# the terminal's width, asked of the terminal itself each time (tput asks
# its standard output, in a command substitution a pipe, and answered 80 on
# any terminal: the cursor then went up more rows than the block took and
# over the addresses). A block printed at another width (the terminal
# resized since, which some terminals reflow and others do not) is left as
# it stands, the new one printed below it; where no width can be read,
# nothing is redrawn. Anything else printed ends a block: set status_lines
# to 0.
#   status_block LINE...   (uses and sets status_lines, status_cols)
status_block() {
  local size="" cols="" l rows=0
  if [ -t 1 ]; then
    { size=$(stty size <&3 2>/dev/null); } 3>&1
    cols=${size#* }
    [[ $cols =~ ^[1-9][0-9]*$ ]] || cols=""
  fi
  if [ -n "$cols" ] && [ "${status_lines:-0}" -gt 0 ] && [ "$cols" = "${status_cols:-}" ]; then
    printf '\033[%dA\033[J' "$status_lines"
  fi
  for l in "$@"; do
    printf '%s\n' "$l"
    [ -n "$cols" ] && rows=$((rows + (${#l} > 0 ? (${#l} + cols - 1) / cols : 1)))
  done
  status_lines=$rows status_cols=$cols
}
