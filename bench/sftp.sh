#!/usr/bin/env bash
# Remote file writes and reads over the session's SFTP channel against OpenSSH's `sftp -b`, both to the
# test sshd: one large file and many small ones.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
# A build failure shows its compiler output.
out=$(ninja -C "$root/build" sftp_bench 2>&1) || { echo "$out"; exit 1; }
"$root/build/sftp_bench" "${BENCH_SFTP_MIB:-256}" "${BENCH_SFTP_FILES:-2000}"
