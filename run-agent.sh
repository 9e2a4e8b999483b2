#!/usr/bin/env bash
# Builds ferrypad-agent if needed and runs it with the caller's environment.
# Settings come from FERRYPAD_* environment variables only, e.g.
#   FERRYPAD_SERVER=https://paste.example.com FERRYPAD_ENROLL=<code> ./run-agent.sh
# Installs only the build and runtime packages that are missing (nothing when none is; as
# a user without sudo it names them instead) and creates no account.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh" runtime
"$here/scripts/build.sh" run ferrypad-agent
exec "$here/build/run/clients/receiver-cli/ferrypad-agent"
