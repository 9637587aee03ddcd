# Helpers of .ci/run and the scripts it runs as stages: the CPUs a stage may
# use and the suite on them, timed phases within a stage, fresh venvs, the
# interpreters that pyenv holds, Debian packages, apt's mirror.

notice() { echo "NOTICE: $*"; }

# The CPUs that this stage may use: those the scheduler gave it
# (.ci/scheduler.py), else every CPU that this process may use.
ci_jobs() { echo "${CI_JOBS:-$(nproc)}"; }

# The suite as CI runs it, in the active venv: the tests that load could
# disturb (marker `serial`) alone, after the others on ci_jobs workers
# (pytest-xdist, of the test extra). The first argument narrows both passes
# with a marker expression (may be empty); the rest go to pytest. Each pass
# gets a temporary directory of its own, so that stages running at once
# never clean up each other's; pytest's cache is off for the same reason.
ci_pytest() {
    local only=$1 jobs status=0 serial_status=0
    shift
    jobs=$(ci_jobs)
    [ "$jobs" -gt 1 ] || jobs=0
    local tmp="$PWD/build/ci-tmp/${CI_STAGE:-pytest}"
    rm -rf "$tmp" && mkdir -p "$tmp"
    python -m pytest -p no:cacheprovider --basetemp "$tmp/parallel" -n "$jobs" \
        -m "not serial${only:+ and ($only)}" "$@" || status=$?
    python -m pytest -p no:cacheprovider --basetemp "$tmp/serial" \
        -m "serial${only:+ and ($only)}" "$@" || serial_status=$?
    # 5: no test selected, as where the files named hold no serial test.
    [ "$serial_status" -eq 5 ] || [ "$status" -ne 0 ] || status=$serial_status
    return "$status"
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

# Installs Debian packages that a stage needs, where they are missing. Stages
# run side by side, so apt and dpkg are used by one of them at a time (a lock
# of every fitkern checkout on the machine); apt waits for dpkg's own lock
# too, which anything else may hold.
ensure_packages() {
    with_apt_lock install_missing_packages "$@"
}

with_apt_lock() {
    (
        flock 9
        "$@"
    ) 9> "${TMPDIR:-/tmp}/fitkern-ci-apt.lock"
}

apt_wait=(-o DPkg::Lock::Timeout=900)

install_missing_packages() {
    local missing=()
    for package in "$@"; do
        dpkg -s "$package" > /dev/null 2>&1 || missing+=("$package")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    apt-get "${apt_wait[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive apt-get "${apt_wait[@]}" install -y -qq "${missing[@]}"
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

# A venv under build/ with the ziglang package, and beside it the programs
# that cmake/zig-cross.cmake runs: zig, zig-ar and zig-ranlib. Prints that
# folder. zig's cache stays under build/ too, where later runs reuse it.
# Stages that run at once share them: the first one installs, under a lock.
ZIGLANG_VERSION=0.17.1
zig_programs() {
    local venv=build/ci-zig/venv bin=build/ci-zig/bin
    mkdir -p build/ci-zig/cache "$bin"
    (
        flock 9
        if [ "$("$venv/bin/python" -m ziglang version 2> /dev/null)" != "$ZIGLANG_VERSION" ]; then
            fresh_venv "$venv" python3 > /dev/null
            "$venv/bin/python" -m pip install --quiet "ziglang==$ZIGLANG_VERSION"
        fi
        local python cache
        python=$(cd "$venv/bin" && pwd)/python
        cache=$(cd build/ci-zig/cache && pwd)
        printf '#!/bin/sh\nZIG_GLOBAL_CACHE_DIR=%s exec %s -m ziglang "$@"\n' "$cache" "$python" \
            > "$bin/zig"
        printf '#!/bin/sh\nexec "$(dirname "$0")/zig" ar "$@"\n' > "$bin/zig-ar"
        printf '#!/bin/sh\nexec "$(dirname "$0")/zig" ranlib "$@"\n' > "$bin/zig-ranlib"
        chmod +x "$bin/zig" "$bin/zig-ar" "$bin/zig-ranlib"
    ) 9> build/ci-zig/.lock
    (cd "$bin" && pwd)
}

# The upstream tarball (.orig.tar.*) of a Debian source package, downloaded
# with an apt state of its own (the machine's sources, lists and cache stay
# as they are) into DIR, where a later call finds it again. Prints its path.
apt_source_tarball() {
    local package=$1 suite=$2 dir=$3
    local found
    found=$(ls "$dir/${package}"_*.orig.tar.* 2> /dev/null | head -n 1) || true
    if [ -n "$found" ]; then
        echo "$found"
        return 0
    fi
    local mirror work
    mirror=$(apt_mirror)
    [ -n "$mirror" ] || { echo "apt source $package: no mirror found in apt's sources" >&2; return 1; }
    # The download goes into that state's directory as root, which apt's
    # unprivileged downloader could not enter.
    work=$(mktemp -d)
    mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src" "$dir"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
        > "$work/sources.list"
    local apt_private=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=-
        -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache"
        -o Acquire::Check-Valid-Until=false -o APT::Sandbox::User=root)
    if ! apt-get "${apt_private[@]}" update -qq >&2 ||
        ! (cd "$work/src" && apt-get "${apt_private[@]}" source --download-only -qq "$package" >&2); then
        rm -rf "$work"
        return 1
    fi
    mv "$work/src/${package}"_*.orig.tar.* "$dir/"
    rm -rf "$work"
    ls "$dir/${package}"_*.orig.tar.* | head -n 1
}

# Free space in the working directory, the project's clone: a whole run of
# .ci/run leaves about 7.5 GiB there (venvs, the chroot, the interpreter
# build, the cross toolchains) and writes compiler temporaries besides.
ci_disk_gib=8

disk_report() {
    echo "free space, for the clone and for temporaries:"
    df -h . "${TMPDIR:-/tmp}"
}

warn_if_disk_short() {
    local free_kib
    free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
    [ "$free_kib" -lt $((ci_disk_gib * 1024 * 1024)) ] || return 0
    notice "under ${ci_disk_gib} GiB free where the clone lies: stages may fail for want of space"
    disk_report
}
