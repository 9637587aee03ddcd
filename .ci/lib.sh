# Helpers of .ci/run and the scripts it runs as stages: stages with timing
# and a summary, timed phases within a stage, fresh venvs, the interpreters
# that pyenv holds, Debian packages, apt's mirror.

ci_failed=()
ci_summary=()
ci_started=$SECONDS

notice() { echo "NOTICE: $*"; }

# Runs one stage, timed; a failure is recorded and the run goes on.
run_stage() {
    local name=$1 start=$SECONDS status=0
    shift
    echo
    echo "== $name"
    # Not in an && or || list, so that errexit holds inside the stage.
    set +e
    (
        set -e
        "$@"
    )
    status=$?
    set -e
    local took=$((SECONDS - start))
    if [ "$status" -eq 0 ]; then
        ci_summary+=("ok      ${took}s  $name")
    else
        ci_summary+=("FAILED  ${took}s  $name (exit $status)")
        ci_failed+=("$name")
    fi
    echo "== $name: $([ "$status" -eq 0 ] && echo ok || echo "FAILED, exit $status") in ${took}s"
}

finish() {
    echo
    echo "== summary ($((SECONDS - ci_started))s in all)"
    printf '%s\n' "${ci_summary[@]}"
    [ "${#ci_failed[@]}" -eq 0 ]
}

# Timed phases of a script that runs as one stage (.ci/chroot-pythons):
# `phase NAME` ends the phase before it and starts the next, phase_end ends
# the last, phase_timings lists them all.
ci_phases=()
ci_phase_name=""
ci_phase_start=""

phase() {
    phase_end
    ci_phase_name=$1
    ci_phase_start=$SECONDS
    echo
    echo "== $1"
}

phase_end() {
    [ -n "$ci_phase_start" ] || return 0
    local took=$((SECONDS - ci_phase_start))
    echo "-- $ci_phase_name: ${took}s"
    ci_phases+=("$(printf '%6ss  %s' "$took" "$ci_phase_name")")
    ci_phase_start=""
}

phase_timings() {
    [ "${#ci_phases[@]}" -gt 0 ] || return 0
    echo
    echo "== timings"
    printf '  %s\n' "${ci_phases[@]}"
}

fresh_venv() {
    local dir=$1 python=$2
    rm -rf "$dir"
    "$python" -m venv "$dir"
    "$dir/bin/python" -m pip install --quiet --upgrade pip
}

# Every CPython of at least the given version under pyenv's root, the newest
# build of each minor version, oldest minor version first.
pyenv_pythons() {
    local minimum=$1 root
    root=$(pyenv root 2> /dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    [ -d "$root/versions" ] || return 0
    for python in "$root"/versions/*/bin/python3; do
        [ -x "$python" ] || continue
        "$python" - "$minimum" "$python" << 'EOF' || true
import sys, platform
minimum = tuple(int(p) for p in sys.argv[1].split("."))
if platform.python_implementation() == "CPython" and sys.version_info[:2] >= minimum:
    print(f"{sys.version_info[0]}.{sys.version_info[1]:03d} {sys.version_info[2]:03d} {sys.argv[2]}")
EOF
    done | sort -k1,1 -k2,2r | awk '!seen[$1]++ { print $3 }'
}

# Installs Debian packages that a stage needs, where they are missing.
ensure_packages() {
    local missing=()
    for package in "$@"; do
        dpkg -s "$package" > /dev/null 2>&1 || missing+=("$package")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}

# The first archive in apt's sources that is not the security archive.
apt_mirror() {
    local sources=/etc/apt/sources.list.d/debian.sources
    if [ -r "$sources" ]; then
        awk '
            /^[[:space:]]*$/ { if (uri != "" && suites !~ /security/) { print uri; exit } uri = ""; suites = ""; next }
            /^URIs:/ { uri = $2 }
            /^Suites:/ { suites = $0 }
            END { if (uri != "" && suites !~ /security/) print uri }
        ' "$sources" | head -n 1
    elif [ -r /etc/apt/sources.list ]; then
        awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' \
            /etc/apt/sources.list
    fi
}
