#!/usr/bin/env bash
# Goodput side by side: the ngtcp2 example pair, our server and client where built, and
# nginx + curl over HTTP/2 as the TCP reference (installed here when missing, not by
# setup.sh). Arguments go to tests/e2e/goodput.py (--sizes 1K,100M,1G --runs 3 --pairs ...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh nginx curl
exec python3 tests/e2e/goodput.py "$@"
