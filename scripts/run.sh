#!/usr/bin/env bash
# Builds the command-line tool and runs it; with no arguments it shows the
# virtual reader and its card: `scripts/run.sh info`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target divor_cli >/dev/null
if [ $# -eq 0 ]; then set -- info; fi
exec build/release/divor "$@"
