#!/bin/sh
# The shortened soak for CI: 1,000 pairs, 10 kills (a few minutes on 2 cores).
set -eu
exec sh "$(dirname "$0")/run.sh" --pairs 1000 --kills 10 --drain-seconds 120 "$@"
