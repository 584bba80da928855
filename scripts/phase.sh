# Sourced by the scripts: `phase NAME COMMAND...` runs COMMAND and prints how long it took, so a
# run's log shows where its time went. A failing COMMAND ends the script with its status.
phase() {
  phase_name=$1
  shift
  phase_start=$(date +%s)
  echo "== $phase_name"
  status=0
  "$@" || status=$?
  echo "== $phase_name: $(($(date +%s) - phase_start)) s$([ "$status" = 0 ] || echo ", failed with status $status")"
  return "$status"
}
