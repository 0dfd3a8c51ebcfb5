#!/usr/bin/env bash
# The main job: sets up a fresh Debian 12 machine, builds the two programs, and runs one interop
# test case with interop-server and interop-client on loopback, the way the interop harness does
# (environment variables, a certificate, a web root); then checks every downloaded file and says
# what happened.
#
#   bash scripts/run.sh [TESTCASE] [SIZE...]
#
# TESTCASE defaults to "transfer"; SIZEs (e.g. 1K 10M 1G, decimal multiples of 1024) to 1K 1M
# 10M. Everything a run produces goes to build/run/<TESTCASE>: logs/ (each program's log.txt),
# keys.log (TLS key log), qlog/ (the client's qlog files, and the server's in the qlog case),
# www/ and downloads/. CORVANE_LOG_LEVEL (debug, info, error) is passed on to both programs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

testcase=${1:-transfer}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1K 1M 10M)

bash scripts/setup.sh

echo "== build (release): interop-server, interop-client"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target corvane_interop_server corvane_interop_client \
  | tail -n 1
server_bin=$root/build/release/server_code/interop-server
client_bin=$root/build/release/client_code/interop-client

run=$root/build/run/$testcase
rm -rf "$run"
mkdir -p "$run"/{certs,www,downloads,qlog,logs/server,logs/client}

# A CA and a leaf for localhost / 127.0.0.1; cert.pem holds the leaf, then the CA.
(
  cd "$run/certs"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 30 -subj "/CN=corvane run CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
  openssl req -new "${ec[@]}" -keyout priv.key -out leaf.csr -subj /CN=localhost 2>/dev/null
  echo "subjectAltName=DNS:localhost,IP:127.0.0.1" >leaf.ext
  openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem \
    -days 30 -extfile leaf.ext 2>/dev/null
  cat leaf.pem ca.pem >cert.pem
)

bytes_of() {
  local s=$1 n=${1%[KMG]}
  case $s in
    *K) echo $((n * 1024)) ;;
    *M) echo $((n * 1024 * 1024)) ;;
    *G) echo $((n * 1024 * 1024 * 1024)) ;;
    *) echo "$n" ;;
  esac
}

# A free UDP port on loopback.
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

files=()
total=0
for s in "${sizes[@]}"; do
  n=$(bytes_of "$s")
  f=file-$s.bin
  head -c "$n" /dev/urandom >"$run/www/$f"
  files+=("$f")
  total=$((total + n))
done
urls=()
case $testcase in
  follow)
    # The first response's body names the file to fetch next.
    printf '/%s' "${files[0]}" >"$run/www/next.txt"
    urls=("https://127.0.0.1:$port/next.txt")
    ;;
  versionnegotiation) urls=("https://127.0.0.1:$port/${files[0]}") ;;
  *) for f in "${files[@]}"; do urls+=("https://127.0.0.1:$port/$f"); done ;;
esac

echo "== $testcase: ${#urls[@]} URL(s) on 127.0.0.1:$port"
LOGS=$run/logs/server TESTCASE=$testcase CERTS=$run/certs IP=127.0.0.1 PORT=$port WWW=$run/www \
  SSLKEYLOGFILE=$run/keys.log QLOGDIR=$run/qlog "$server_bin" >"$run/logs/server/stdout.txt" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
sleep 0.3
if ! kill -0 "$server_pid" 2>/dev/null; then
  wait "$server_pid" && rc=0 || rc=$?
  echo "interop-server ended at once with exit code $rc:"
  cat "$run/logs/server/stdout.txt"
  exit 1
fi

start=$(date +%s.%N)
set +e
LOGS=$run/logs/client TESTCASE=$testcase DOWNLOADS=$run/downloads SSLKEYLOGFILE=$run/keys.log \
  QLOGDIR=$run/qlog "$client_bin" "${urls[@]}" >"$run/logs/client/stdout.txt" 2>&1
client_rc=$?
set -e
end=$(date +%s.%N)
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
trap - EXIT

echo "interop-client exit code: $client_rc"
[ -s "$run/logs/client/stdout.txt" ] && sed 's/^/  client: /' "$run/logs/client/stdout.txt"

# What the test case must have downloaded.
expected=()
case $testcase in
  follow) expected=("${files[0]}") ;;
  versionnegotiation) expected=() ;;  # a failed version negotiation is the expected outcome
  *) expected=("${files[@]}") ;;
esac
ok=1
got=0
for f in "${expected[@]}"; do
  if cmp -s "$run/www/$f" "$run/downloads/$f"; then
    n=$(stat -c %s "$run/downloads/$f")
    got=$((got + n))
    printf '  %-20s %12d bytes  intact\n' "$f" "$n"
  else
    ok=0
    printf '  %-20s %12s  MISSING OR DIFFERENT\n' "$f" "$(stat -c %s "$run/downloads/$f" 2>/dev/null || echo none)"
  fi
done
[ "$client_rc" -eq 0 ] || ok=0

if [ "$got" -gt 0 ]; then
  awk -v b="$got" -v s="$start" -v e="$end" 'BEGIN {
    printf "%d bytes in %.2f s: %.1f MB/s (the whole client run, handshake included)\n",
      b, e - s, b / (e - s) / 1e6 }'
fi
echo "logs:    $run/logs/{server,client}/log.txt"
echo "key log: $run/keys.log"
echo "qlog:    $run/qlog ($(find "$run/qlog" -name '*.qlog' | wc -l) files)"
if [ "$ok" -eq 1 ]; then
  echo "RESULT: $testcase passed"
else
  echo "RESULT: $testcase FAILED"
  exit 1
fi
