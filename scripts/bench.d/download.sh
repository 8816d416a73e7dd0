# Sourced by scripts/bench. A 1 GiB download from vsftpd on loopback into a
# file: the updater's FTP client (tests/bench_download.cpp, QFtp) against
# `curl -o` from the same server, runs alternating, and the client's peak
# memory for 1 GiB against 10 MiB.
#   BENCH_DOWNLOAD_RUNS   runs of each (default 5)

bench_download() {
    local runs=${BENCH_DOWNLOAD_RUNS:-5}
    local bench=build/tests/bench_download
    local work
    work=$(mktemp -d /tmp/bench-download.XXXXXX)
    chmod 755 "$work" # the server session runs as the test account
    mkdir "$work/root" "$work/out"
    # Sparse files: the server reads zero pages from memory, so the figures
    # are about the network path and the client, not the disk.
    truncate -s 1G "$work/root/1g.bin"
    truncate -s 10M "$work/root/10m.bin"

    # The server runs until its standard input (a pipe held by this shell) closes.
    coproc SERVER { exec "$bench" serve "$work/root" 2>&1; }
    local line port
    server_port
    if [ -z "$port" ]; then
        echo "download: vsftpd did not start" >&2
        rm -rf "$work"
        return 1
    fi

    local user=marvoline password=qd4739 # the updater's fixed login
    local client=() curl=() i t0 t1
    local out=$work/out/1g.bin
    for ((i = 1; i <= runs; i++)); do
        rm -f "$out"
        t0=$(date +%s.%N)
        "$bench" get "$port" 1g.bin "$out" >/dev/null
        t1=$(date +%s.%N)
        [ "$(stat -c %s "$out")" -eq 1073741824 ] || { echo "download: client got a short file" >&2; return 1; }
        client+=("$(awk "BEGIN {print $t1 - $t0}")")
        rm -f "$out"
        t0=$(date +%s.%N)
        curl -s -S -o "$out" "ftp://$user:$password@127.0.0.1:$port/1g.bin"
        t1=$(date +%s.%N)
        [ "$(stat -c %s "$out")" -eq 1073741824 ] || { echo "download: curl got a short file" >&2; return 1; }
        curl+=("$(awk "BEGIN {print $t1 - $t0}")")
        echo "   run $i: client $(printf '%.2f' "${client[-1]}") s, curl $(printf '%.2f' "${curl[-1]}") s"
    done
    rm -f "$out"

    report_against_curl download client "$(median "${client[@]}")" "$(median "${curl[@]}")"

    local small big
    small=$(peak_rss_mib "$bench" get "$port" 10m.bin "$work/out/10m.bin")
    big=$(peak_rss_mib "$bench" get "$port" 1g.bin "$work/out/1g.bin")
    report_peak_memory download "$small" "$big"

    eval "exec ${SERVER[1]}>&-"
    wait "$SERVER_PID" || true
    rm -rf "$work"
}
