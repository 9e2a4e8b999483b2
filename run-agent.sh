#!/usr/bin/env bash
# Builds ferrypad-agent if needed and runs it with the caller's environment.
# Settings come from FERRYPAD_* environment variables only, e.g.
#   FERRYPAD_SERVER=https://paste.example.com FERRYPAD_ENROLL=<code> ./run-agent.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/build.sh" release ferrypad-agent
exec "$here/build/release/clients/receiver-cli/ferrypad-agent"
