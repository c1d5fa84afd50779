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
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target VexilMSSQL VexilScriptedOdbc vexil_demo_config

export VEXIL_SYSTEM_ROOT=${VEXIL_SYSTEM_ROOT:-$PWD/run}
mkdir -p -m 0700 "$VEXIL_SYSTEM_ROOT/odbc"
driver=$(find "$PWD/$build/testing/odbc" -maxdepth 1 -name 'libVexilScriptedOdbc.so' | head -n1)
printf '[ODBC Driver 17 for SQL Server]\nDescription = Vexil demo instance\nDriver = %s\nDontDLClose = 1\n' \
  "$driver" >"$VEXIL_SYSTEM_ROOT/odbc/odbcinst.ini"
: >"$VEXIL_SYSTEM_ROOT/odbc/odbc.ini"
export ODBCSYSINI=$VEXIL_SYSTEM_ROOT/odbc ODBCINSTINI=odbcinst.ini
export VEXIL_ODBC_SCRIPT=$PWD/testing/demo/demo-instance.json

"$build/testing/demo/vexil_demo_config" --file "$VEXIL_SYSTEM_ROOT/events.log" "$@"
# The file destination names its files by date.
events=$VEXIL_SYSTEM_ROOT/events_$(date +%Y%m%d).log
touch "$events"

"$build/service/VexilMSSQL" -c >>"$VEXIL_SYSTEM_ROOT/agent.log" 2>&1 &
agent=$!
echo "VexilMSSQL runs (process $agent) against the demo instance; its log: $VEXIL_SYSTEM_ROOT/agent.log"
echo "Audit events as they arrive in $events (Ctrl-C stops the agent):"
tail -n 0 -F "$events" &
viewer=$!
stop() {
  trap - INT TERM
  kill -TERM "$agent" 2>/dev/null || true
  wait "$agent" || true
  kill "$viewer" 2>/dev/null || true
  echo "VexilMSSQL stopped."
}
trap stop INT TERM
wait "$agent" || true
kill "$viewer" 2>/dev/null || true
