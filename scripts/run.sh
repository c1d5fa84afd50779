#!/usr/bin/env bash
# Builds the agent and runs it against the demo instance, with its state in ./run, until Ctrl-C. The demo instance is
# the scripted ODBC driver, registered as the SQL Server ODBC driver of this run only, playing an SQL Server whose
# users log in, fail to log in, query and change permissions and objects. The matched events go to
# run/events_<yyyymmdd>.log, which this script shows as they arrive; the agent's own log goes to run/agent.log.
#
#   ./scripts/run.sh [--syslog HOST:PORT] [--protocol UDP|TCP] [--format NAME] [--web PORT]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=${VEXIL_BUILD_DIR:-build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
# A folder configured already keeps its own configuration (a sanitizer build stays one).
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target VexilMSSQL VexilScriptedOdbc vexil_demo_config

# What this run writes (the registry, the logs, the events) is for this user and its group only, as the agent's own
# files are.
umask 027
export VEXIL_SYSTEM_ROOT=${VEXIL_SYSTEM_ROOT:-$PWD/run}
# The demo tool checks every option before it writes anything: a refused option leaves the system root as it was.
"$build/testing/demo/vexil_demo_config" --file "$VEXIL_SYSTEM_ROOT/events.log" "$@"
mkdir -p -m 0700 "$VEXIL_SYSTEM_ROOT/odbc"
driver=$build/testing/odbc/libVexilScriptedOdbc.so
printf '[ODBC Driver 17 for SQL Server]\nDescription = Vexil demo instance\nDriver = %s\nDontDLClose = 1\n' \
  "$driver" >"$VEXIL_SYSTEM_ROOT/odbc/odbcinst.ini"
: >"$VEXIL_SYSTEM_ROOT/odbc/odbc.ini"
export ODBCSYSINI=$VEXIL_SYSTEM_ROOT/odbc ODBCINSTINI=odbcinst.ini
export VEXIL_ODBC_SCRIPT=$PWD/testing/demo/demo-instance.json

# The file destination names its files by date.
events=$VEXIL_SYSTEM_ROOT/events_$(date +%Y%m%d).log
: >>"$events"

agent=
viewer=
stopping=
# The viewer ends with the script, however the script ends.
trap '[ -z "$viewer" ] || { kill "$viewer" 2>/dev/null; wait "$viewer" 2>/dev/null; } || true' EXIT
"$build/service/VexilMSSQL" -c >>"$VEXIL_SYSTEM_ROOT/agent.log" 2>&1 &
agent=$!
echo "VexilMSSQL runs (process $agent) against the demo instance; its log: $VEXIL_SYSTEM_ROOT/agent.log"
echo "Audit events as they arrive in $events (Ctrl-C stops the agent):"
tail -n 0 -F "$events" &
viewer=$!
# A second Ctrl-C while the agent stops must not leave it behind unwaited for.
# (No return in it: a return in a function that a trap runs ends the command the signal interrupted.)
stop() {
  if [ -n "$stopping" ]; then
    echo "VexilMSSQL is stopping; waiting for it to end."
  else
    stopping=1
    kill -TERM "$agent" 2>/dev/null || true
  fi
}
trap stop INT TERM
# wait returns early when a trapped signal arrives: wait again until the agent has ended.
while kill -0 "$agent" 2>/dev/null; do wait "$agent" || true; done
if [ -n "$stopping" ]; then echo "VexilMSSQL stopped."; fi
