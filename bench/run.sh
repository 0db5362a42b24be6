#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Tessary's benchmark suite: every figure next to its peer, measured in the
# same run with the runs of the two sides interleaved, the median of several
# runs per figure, printed as one Markdown table (and written to a file).
#
# Usage: bench/run.sh [--tiny] [--runs N] [--build-dir DIR] [--jobs N] [--output FILE]
#                     [--only "N ..."]
#
#   --tiny        every figure at its smallest size, once (the CI smoke run);
#                 the table then goes to DIR/bench-tiny.md unless --output
#   --runs N      runs per figure (default 10; the window figure runs twice as many)
#   --build-dir   the build to use (default: build-bench), configured as a
#                 Release build without the tests when new
#   --jobs N      parallel build jobs (default: the number of cores)
#   --output      where the table goes besides stdout
#                 (default: bench/results/latest.md)
#   --only        the figures to measure, by number (default: all)
#
# Environment: TESSARY_BENCH_TMP, the folder for the inputs (default /var/tmp,
# which is on disk where /tmp may be in memory); TESSARY_BENCH_NOTE, a line
# for the table's header (for example what else ran on the machine);
# TESSARY_BENCH_NO_PULSE=1, play through the file driver instead of a
# private PulseAudio daemon.
#
# Needs Xvfb, openbox, xprop, fluidsynth and timidity; a private PulseAudio
# daemon (pulseaudio, pactl) is used when it can be started. Figure (7) needs
# ImageMagick and the photos of Debian's mate-backgrounds, figure (8)
# dosfstools and mtools, figure (9) those and qemu-utils (qemu-nbd,
# qemu-img). Exits 0 whether or not the goals are met; non-zero only when
# something cannot run.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build-bench"
jobs=$(nproc)
runs=10
tiny=0
output=""
only=""

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }
while [ $# -gt 0 ]; do
    case "$1" in
        --tiny) tiny=1 ;;
        --runs) runs=$2; shift ;;
        --build-dir) build_dir=$(realpath -m "$2"); shift ;;
        --jobs) jobs=$2; shift ;;
        --output) output=$(realpath -m "$2"); shift ;;
        --only) only=$2; shift ;;
        -h | --help) usage; exit 0 ;;
        *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done
if [ "$tiny" = 1 ]; then
    runs=1
    [ -n "$output" ] || output="$build_dir/bench-tiny.md"
fi
[ -n "$output" ] || output="$root/bench/results/latest.md"

log() { echo "[bench] $*" >&2; }
die() { echo "[bench] cannot run: $*" >&2; exit 1; }

for tool in Xvfb openbox xprop fluidsynth timidity cmake ninja convert compare identify mkfs.fat \
    mcopy; do
    command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh installs it)"
done

suite_start=$(date +%s)

# ---------------------------------------------------------------- build
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    log "configuring $build_dir (Release)"
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_BUILD_TESTS=OFF \
        -DTESSARY_BUILD_BENCH=ON >&2
fi
log "building the program and the helpers in $build_dir"
cmake --build "$build_dir" -j "$jobs" --target bench_all >&2
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
tessary="$build_dir/tessary"
tessary_logo="$build_dir/tessary-logo"
helpers="$build_dir/bench"
demo_dir="$build_dir/demo/drive_c/TESSARY"
midi="$demo_dir/WALTZ.MID"
picture="$demo_dir/SUNRISE.BMP"
[ -x "$tessary" ] && [ -x "$tessary_logo" ] && [ -f "$midi" ] && [ -f "$picture" ] ||
    die "the build lacks tessary, tessary-logo or the demo files"

# ---------------------------------------------------------------- work area
tmp_parent=${TESSARY_BENCH_TMP:-/var/tmp}
[ -d "$tmp_parent" ] && [ -w "$tmp_parent" ] || tmp_parent=${TMPDIR:-/tmp}
work=$(mktemp -d "$tmp_parent/tessary-bench.XXXXXX")
data="$work/data"
logs="$work/logs"
mkdir -p "$data" "$logs"
background_pids=()
extra_dirs=()
cleanup() {
    local pid
    for pid in "${background_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${background_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work" "${extra_dirs[@]}"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
# The disk image figure's intent records go here, not to the user's state.
export XDG_STATE_HOME="$work/state"

# ---------------------------------------------------------------- bookkeeping
# Values go to one file per series, one per line.
record() { echo "$2" >>"$data/$1"; }
median() {
    sort -g "$data/$1" | awk '{ v[NR] = $1 }
        END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
              else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
count() { wc -l <"$data/$1" | tr -d ' '; }
# The quartile at fraction P of a series, interpolated between ranks.
quantile() {
    sort -g "$data/$1" | awk -v p="$2" '{ v[NR] = $1 }
        END { if (NR == 0) { print "nan"; exit }
              x = 1 + (NR - 1) * p; lo = int(x); f = x - lo
              print (lo < NR) ? v[lo] + f * (v[lo + 1] - v[lo]) : v[lo] }'
}
# The value of KEY in a helper's output (its last line for KEY).
get() { sed -n "s/^$1=//p" "$2" | tail -n 1; }
# 1000000 -> 1,000,000
group() { echo "$1" | sed ':a; s/\B[0-9]\{3\}\>/,&/; ta'; }
calc() { awk "BEGIN { print $* }"; }
fmt() { awk -v v="$2" "BEGIN { printf \"$1\", v }"; }
ms() { fmt "%.1f ms" "$1"; }
# A time series as its median with the spread of the middle half of its runs
# (the interquartile range): "118.4 ms (112.0–125.3)".
ms_spread() {
    awk -v m="$(median "$1")" -v a="$(quantile "$1" 0.25)" -v b="$(quantile "$1" 0.75)" \
        'BEGIN { printf "%.1f ms (%.1f–%.1f)", m, a, b }'
}
mib() { awk -v v="$1" 'BEGIN { printf "%.1f MiB", v / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "—" }'; }
# "yes" when A <= LIMIT * B.
within() { awk -v a="$1" -v b="$2" -v f="$3" 'BEGIN { print (a <= f * b) ? "yes" : "**no**" }'; }

rows="$work/rows.md"
notes="$work/notes.md"
: >"$rows"
: >"$notes"
row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@" >>"$rows"; }
note() { printf -- '- %s\n' "$*" >>"$notes"; }
timings=()
figure_done() { timings+=("$1 $(($(date +%s) - $2)) s"); }

# Runs a helper into OUT; a helper that fails means the figure cannot be
# measured, which ends the suite with the helper's log.
helper() {
    local out=$1
    shift
    if ! "$@" >"$out" 2>>"$logs/helpers.log"; then
        log "failed: $*"
        tail -n 20 "$logs/helpers.log" >&2
        for f in "$logs"/*.log; do
            echo "--- $f" >&2
            tail -n 5 "$f" >&2
        done
        die "a measurement failed"
    fi
}

# Interleaving: run I does the sides in a rotated order, so that a slow
# spell of the machine does not fall on one side only.
order() {
    local i=$1
    shift
    local sides=("$@") n=$# j
    for ((j = 0; j < n; j++)); do
        echo "${sides[$(((i + j) % n))]}"
    done
}

# A drive C holding WIN.INI (MainPath=C:\TESSARY) and TESSARY.INI.
make_drive() {
    mkdir -p "$1/WINDOWS" "$1/TESSARY"
    printf '[Tessary]\r\nMainPath=C:\\TESSARY\r\n' >"$1/WINDOWS/WIN.INI"
    printf '[General]\r\nNumPics=%s\r\nNumMidis=%s\r\nNumSeconds=%s\r\n' "$2" "$3" "$4" \
        >"$1/TESSARY/TESSARY.INI"
}

# ---------------------------------------------------------------- machine
cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
memory=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
fs_type=$(df -T "$work" | awk 'NR == 2 { print $2 " on " $1 }')
load_start=$(cut -d ' ' -f 1 /proc/loadavg)
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no -- app actions platform settings \
    shell logo bench cmake CMakeLists.txt 2>/dev/null)" ]; then
    commit="$commit with uncommitted changes"
fi
tool_versions="$(fluidsynth --version 2>/dev/null | sed -n 's/^FluidSynth runtime version /fluidsynth /p' | head -n 1), $(timidity --version 2>/dev/null | sed -n 's/^TiMidity++ version /TiMidity++ /p' | head -n 1), $(cp --version | head -n 1 | sed 's/^cp (GNU coreutils)/coreutils/'), Qt $(pkg-config --modversion Qt6Core 2>/dev/null || echo 6), libimagequant $(pkg-config --modversion imagequant 2>/dev/null || echo '?'), ImageMagick $(convert -version 2>/dev/null | sed -n 's/^Version: ImageMagick \([^ ]*\).*/\1/p'), Xvfb with openbox"

# What starting a small program costs here: the process-level figures of (3)
# and (4) include one start for ours and two for the peer.
for ((i = 0; i < (runs > 3 ? runs : 3); i++)); do
    helper "$work/out" "$helpers/bench_run_stats" -- true
    record spawn "$(get wall_ms "$work/out")"
done

# ---------------------------------------------------------------- X display
log "starting Xvfb and openbox"
display_file="$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" >"$logs/xvfb.log" 2>&1 &
background_pids+=($!)
for _ in $(seq 100); do
    [ -s "$display_file" ] && break
    sleep 0.1
done
[ -s "$display_file" ] || die "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$display_file")"
openbox --sm-disable >"$logs/openbox.log" 2>&1 &
background_pids+=($!)
for _ in $(seq 200); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || die "openbox did not start"

# ---------------------------------------------------------------- sound server
# A PulseAudio daemon of our own with a null sink, which consumes audio in
# real time as a sound card would; without it, the file driver stands in.
pulse_env=()
pulse_dir="$work/pulse"
if [ ${#pulse_dir} -gt 80 ]; then
    # A socket's path must fit in 108 bytes.
    pulse_dir=$(mktemp -d /tmp/tessary-bench-pulse.XXXXXX)
    extra_dirs+=("$pulse_dir")
fi
if [ -z "${TESSARY_BENCH_NO_PULSE:-}" ] && command -v pulseaudio >/dev/null &&
    command -v pactl >/dev/null; then
    mkdir -p "$pulse_dir/home"
    HOME="$pulse_dir/home" XDG_CONFIG_HOME="$pulse_dir/home" PULSE_RUNTIME_PATH="$pulse_dir/run" \
        PULSE_STATE_PATH="$pulse_dir/state" \
        pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
        -L "module-native-protocol-unix socket=$pulse_dir/native auth-anonymous=1" \
        -L "module-null-sink sink_name=bench" --log-target=stderr >"$logs/pulseaudio.log" 2>&1 &
    background_pids+=($!)
    for _ in $(seq 100); do
        PULSE_SERVER="unix:$pulse_dir/native" pactl info >/dev/null 2>&1 && break
        sleep 0.05
    done
    if PULSE_SERVER="unix:$pulse_dir/native" pactl info >/dev/null 2>&1; then
        pulse_env=(PULSE_SERVER="unix:$pulse_dir/native")
    fi
fi

# Peak memory figures (KiB) as "a / b / c MiB".
mib_list() {
    printf '%s\n' "$@" | awk '{ printf "%s%.1f", (NR > 1 ? " / " : ""), $1 / 1024 } END { print " MiB" }'
}

# "yes" when the figures (KiB) lie within 1 MiB of each other.
spread_within_mib() {
    printf '%s\n' "$@" | sort -g |
        awk 'NR == 1 { lo = $1 } { hi = $1 } END { print (hi - lo <= 1024) ? "yes" : "**no**" }'
}

# ---------------------------------------------------------------- (1) window
figure1() {
    local start dir=$work/fig1 out=$work/out i side
    start=$(date +%s)
    log "(1) start to window mapped"
    mkdir -p "$dir/none_drive" "$dir/none_cwd"
    make_drive "$dir/full_drive" 1 1 60
    cp "$picture" "$midi" "$dir/full_drive/TESSARY/"
    cp "$picture" "$dir/full_drive/LOGO.SYS"
    # No tune to play, but one the program cannot rule out at its start: the
    # speculative synthesizer is made and then dropped.
    make_drive "$dir/idle_drive" 0 0 60
    cp "$midi" "$dir/idle_drive/TESSARY/"
    local audio_env=("${pulse_env[@]}")
    if [ ${#pulse_env[@]} -eq 0 ]; then
        audio_env=(TESSARY_AUDIO_DRIVER=file TESSARY_AUDIO_FILE="$dir/tune.wav")
    fi
    # Short and easily disturbed: twice the runs. Run -1 warms the caches
    # (fonts, libraries) and is not counted.
    local n=$((tiny ? runs : 2 * runs))
    local -A round=()
    local sides=(bare text none idle full)
    [ -z "${TESSARY_BENCH_BASELINE:-}" ] || sides+=(base_none base_full)
    for ((i = -1; i < n; i++)); do
        for side in $(order $((i + 1)) "${sides[@]}"); do
            local binary=$tessary
            [[ "$side" != base_* ]] || binary=$TESSARY_BENCH_BASELINE
            case ${side#base_} in
                bare)
                    helper "$out" "$helpers/bench_map_watch" --linger-ms 300 --log "$logs/bare.log" \
                        -- "$helpers/bench_bare_window" 60000 ;;
                text)
                    helper "$out" "$helpers/bench_map_watch" --linger-ms 300 --log "$logs/bare.log" \
                        -- "$helpers/bench_bare_window" 60000 --text ;;
                none)
                    (cd "$dir/none_cwd" && helper "$out" env TESSARY_DRIVE_C="$dir/none_drive" \
                        "$helpers/bench_map_watch" --linger-ms 300 --log "$logs/tessary.log" -- "$binary") ;;
                idle)
                    (cd "$dir/idle_drive/TESSARY" && helper "$out" env TESSARY_DRIVE_C="$dir/idle_drive" \
                        "$helpers/bench_map_watch" --linger-ms 300 --log "$logs/tessary.log" -- "$tessary") ;;
                full)
                    (cd "$dir/full_drive/TESSARY" && helper "$out" env TESSARY_DRIVE_C="$dir/full_drive" \
                        "${audio_env[@]}" "$helpers/bench_map_watch" --linger-ms 300 \
                        --log "$logs/tessary.log" -- "$binary") ;;
            esac
            if [ "$i" -ge 0 ]; then
                record "map_$side" "$(get map_ms "$out")"
                record "rss_$side" "$(get max_rss_kb "$out")"
                record "cpu_$side" "$(get cpu_ms "$out")"
                round[$side]=$(get map_ms "$out")
            fi
        done
        if [ "$i" -ge 0 ]; then
            # Each round's own ratios: its sides ran back to back.
            record pair_none_text "$(ratio "${round[none]}" "${round[text]}")"
            record pair_full_none "$(ratio "${round[full]}" "${round[none]}")"
            if [ -n "${TESSARY_BENCH_BASELINE:-}" ]; then
                record pair_base_none_text "$(ratio "${round[base_none]}" "${round[text]}")"
                record pair_base_full_none "$(ratio "${round[base_full]}" "${round[base_none]}")"
            fi
        fi
    done
    local bare text none idle full
    bare=$(median map_bare)
    text=$(median map_text)
    none=$(median map_none)
    idle=$(median map_idle)
    full=$(median map_full)
    row "(1) start → window mapped: tessary, no settings vs bare Qt window with one QLabel" \
        "$(ms_spread map_none)" "$(ms_spread map_text)" "$(ratio "$none" "$text"); of the rounds' own ratios $(median pair_none_text)" "≤ 1.10" \
        "$(within "$(median pair_none_text)" 1 1.10)"
    row "(1) for reference: the same vs a bare Qt window without text" "$(ms_spread map_none)" \
        "$(ms_spread map_bare)" "$(ratio "$none" "$bare")" "—" "—"
    row "(1) start → window mapped: tessary with picture + tune vs with none" "$(ms_spread map_full)" \
        "$(ms_spread map_none)" "$(ratio "$full" "$none"); of the rounds' own ratios $(median pair_full_none)" "≤ 1.20" "$(within "$(median pair_full_none)" 1 1.20)"
    # CPU time depends far less than wall time on what else runs on the
    # machine: the same comparisons in processor time.
    row "(1) CPU time of the run (start, window, 300 ms after it mapped): tessary, no settings vs bare Qt window with one QLabel" \
        "$(fmt "%.1f ms" "$(median cpu_none)")" "$(fmt "%.1f ms" "$(median cpu_text)")" \
        "$(ratio "$(median cpu_none)" "$(median cpu_text)")" "—" "—"
    row "(1) CPU time of the run: tessary with picture + tune vs with none" \
        "$(fmt "%.1f ms" "$(median cpu_full)")" "$(fmt "%.1f ms" "$(median cpu_none)")" \
        "$(ratio "$(median cpu_full)" "$(median cpu_none)")" "—" "—"
    if [ -n "${TESSARY_BENCH_BASELINE:-}" ]; then
        row "(1) before (baseline build, same rounds): CPU time, no settings / picture + tune" \
            "$(fmt "%.1f ms" "$(median cpu_base_none)") / $(fmt "%.1f ms" "$(median cpu_base_full)")" \
            "$(fmt "%.1f ms" "$(median cpu_text)") (bare Qt + QLabel)" \
            "$(ratio "$(median cpu_base_none)" "$(median cpu_text)") / $(ratio "$(median cpu_base_full)" "$(median cpu_base_none)")" "—" "—"
        row "(1) before (baseline build, same rounds): no settings vs bare Qt window with one QLabel" \
            "$(ms_spread map_base_none)" "$(ms_spread map_text)" "$(median pair_base_none_text) (rounds' own)" "—" "—"
        row "(1) before (baseline build, same rounds): picture + tune vs none" \
            "$(ms_spread map_base_full)" "$(ms_spread map_base_none)" "$(median pair_base_full_none) (rounds' own)" "—" "—"
        row "(1) before (baseline build, same rounds): peak memory, picture + tune" \
            "$(mib "$(median rss_base_full)")" "—" "—" "—" "—"
    fi
    row "(1) start → window mapped: a *.MID in the start folder but no tune (NumMidis=0) vs no settings" \
        "$(ms_spread map_idle)" "$(ms_spread map_none)" "$(ratio "$idle" "$none")" "≤ 1.10" \
        "$(within "$idle" "$none" 1.10)"
    local rss_none rss_idle rss_full
    rss_none=$(median rss_none)
    rss_idle=$(median rss_idle)
    rss_full=$(median rss_full)
    row "(1) peak memory: a *.MID in the start folder but no tune vs no settings" "$(mib "$rss_idle")" \
        "$(mib "$rss_none")" "$(awk -v d="$(calc "$rss_idle - $rss_none")" 'BEGIN { printf "%+.1f MiB", d / 1024 }')" "≤ + 10 MiB" \
        "$(awk -v a="$rss_idle" -v b="$rss_none" 'BEGIN { print (a <= b + 10240) ? "yes" : "**no**" }')"
    row "(1) peak memory: picture + tune (FluidR3, the default SoundFont)" "$(mib "$rss_full")" "—" "—" \
        "≤ 50 MiB" "$(awk -v a="$rss_full" 'BEGIN { print (a <= 50 * 1024) ? "yes" : "**no**" }')"
    local sound="the private PulseAudio null sink"
    [ ${#pulse_env[@]} -gt 0 ] || sound="the file driver (no private PulseAudio daemon: it could not be started, or TESSARY_BENCH_NO_PULSE was set)"
    note "(1) $n runs per side. Xvfb with openbox; the time runs from just before the fork to the X event that makes the program's window viewable (its frame mapped), read by an X client watching the root window. \"With picture + tune\": NumPics=1 (the demo's 126 KiB SUNRISE.BMP copied over LOGO.SYS, flushed) and NumMidis=1 (WALTZ.MID with the default SoundFont through $sound). The peer is a bare Qt window of the same size showing one QLabel: text is what brings in the font machinery (fontconfig, FreeType, HarfBuzz) and, without a session bus, a D-Bus autolaunch, which a window with no words skips; the textless window is kept as a reference. The *.MID row runs with NumMidis=0 in a folder holding WALTZ.MID. Peak memory is the largest resident set (getrusage) of a run ended 300 ms after its window mapped: bare Qt window $(mib "$(median rss_bare)"), with one QLabel $(mib "$(median rss_text)"), tessary with no settings $(mib "$(median rss_none)"), with a *.MID but no tune $(mib "$(median rss_idle)"), with picture + tune $(mib "$(median rss_full)")."
    figure_done "(1)" "$start"
}

# ---------------------------------------------------------------- (2) sound
# A TiMidity configuration that plays with FONT alone. Debian's timidity
# reads /etc/timidity/timidity.cfg before any -c file, and that maps every
# General MIDI program and drum to FluidR3 by name; the file given with -c
# maps them all to FONT instead, so FONT is the only SoundFont it opens.
timidity_config() {
    local font=$1 n
    printf 'soundfont "%s"\nbank 0\n' "$font"
    for n in $(seq 0 127); do printf '%s %%font "%s" 0 %s\n' "$n" "$font" "$n"; done
    printf 'drumset 0\n'
    for n in $(seq 0 127); do printf '%s %%font "%s" 128 0 %s\n' "$n" "$font" "$n"; done
}

figure2() {
    local start dir=$work/fig2 out=$work/out i side entry name font mode
    start=$(date +%s)
    log "(2) start to first sound"
    make_drive "$dir/drive" 0 1 60
    cp "$midi" "$dir/drive/TESSARY/"
    local fonts=("TimGM6mb:/usr/share/sounds/sf2/TimGM6mb.sf2:1.5")
    [ "$tiny" = 1 ] || fonts+=("FluidR3_GM:/usr/share/sounds/sf2/default-GM.sf2:1.2")
    local modes=(wav)
    [ ${#pulse_env[@]} -eq 0 ] || modes+=(sink)
    for entry in "${fonts[@]}"; do
        IFS=: read -r name font goal <<<"$entry"
        if [ ! -f "$font" ]; then
            row "(2) start → first sound, $name" "not installed" "—" "—" "≤ $goal" "—"
            continue
        fi
        local key=$name config="$dir/timidity-$name.cfg"
        timidity_config "$(realpath "$font")" >"$config"
        # Run -1 warms the caches and is not counted.
        local n=$runs
        for ((i = -1; i < n; i++)); do
            for mode in "${modes[@]}"; do
                for side in $(order $((i + 1)) tessary fluidsynth timidity); do
                    case $mode:$side in
                        wav:tessary)
                            (cd "$dir/drive/TESSARY" && helper "$out" env TESSARY_DRIVE_C="$dir/drive" \
                                TESSARY_SOUNDFONT="$font" TESSARY_AUDIO_DRIVER=file \
                                TESSARY_AUDIO_FILE="$dir/tessary.wav" \
                                "$helpers/bench_first_sound" --wav "$dir/tessary.wav" \
                                --log "$logs/tessary.log" -- "$tessary") ;;
                        wav:fluidsynth)
                            helper "$out" "$helpers/bench_first_sound" --wav "$dir/fluidsynth.wav" \
                                --log "$logs/fluidsynth.log" -- fluidsynth -ni -q -r 44100 \
                                -F "$dir/fluidsynth.wav" "$font" "$midi" ;;
                        wav:timidity)
                            helper "$out" "$helpers/bench_first_sound" --wav "$dir/timidity.wav" \
                                --log "$logs/timidity.log" \
                                -- timidity -c "$config" -s 44100 -Ow -o "$dir/timidity.wav" "$midi" ;;
                        sink:tessary)
                            (cd "$dir/drive/TESSARY" && helper "$out" env -u TESSARY_AUDIO_DRIVER \
                                "${pulse_env[@]}" TESSARY_DRIVE_C="$dir/drive" TESSARY_SOUNDFONT="$font" \
                                "$helpers/bench_first_sound" --monitor bench.monitor \
                                --log "$logs/tessary.log" -- "$tessary") ;;
                        sink:fluidsynth)
                            helper "$out" env "${pulse_env[@]}" "$helpers/bench_first_sound" \
                                --monitor bench.monitor --log "$logs/fluidsynth.log" \
                                -- fluidsynth -ni -q -r 44100 -a pulseaudio "$font" "$midi" ;;
                        sink:timidity)
                            # ALSA's default device is PulseAudio's plugin.
                            helper "$out" env "${pulse_env[@]}" "$helpers/bench_first_sound" \
                                --monitor bench.monitor --log "$logs/timidity.log" \
                                -- timidity -c "$config" -s 44100 -Os "$midi" ;;
                    esac
                    if [ "$i" -ge 0 ]; then
                        record "sound_${mode}_${key}_$side" "$(get sound_ms "$out")"
                        [ "$mode" != wav ] || record "position_${key}_$side" "$(get position_ms "$out")"
                    fi
                done
            done
        done
        local size
        size=$(mib $(($(stat -L -c %s "$font") / 1024)))
        [ "$(basename "$font")" != default-GM.sf2 ] || size="$size, the default"
        for mode in sink wav; do
            local where="at the null sink" goal_text="≤ $goal" met
            [ "$mode" = sink ] || { where="in the WAV file"; goal_text="—"; }
            if [ ! -s "$data/sound_${mode}_${key}_tessary" ]; then
                row "(2) start → first sound $where, $name ($size)" \
                    "not measured: no private PulseAudio daemon" "—" "—" "$goal_text" "—"
                continue
            fi
            local ours fs tm
            ours=$(median "sound_${mode}_${key}_tessary")
            fs=$(median "sound_${mode}_${key}_fluidsynth")
            tm=$(median "sound_${mode}_${key}_timidity")
            met="—"
            [ "$mode" != sink ] || met=$(within "$ours" "$tm" "$goal")
            row "(2) start → first sound $where, $name ($size)" "$(ms_spread "sound_${mode}_${key}_tessary")" \
                "timidity $(ms_spread "sound_${mode}_${key}_timidity"); fluidsynth $(ms_spread "sound_${mode}_${key}_fluidsynth")" \
                "$(ratio "$ours" "$tm")" "$goal_text" "$met"
        done
        local at_ours at_peer
        at_ours=$(median "position_${key}_tessary")
        at_peer=$(median "position_${key}_fluidsynth")
        row "(2) first audible sample's position in the WAV file, $name: tessary vs fluidsynth -F" \
            "$(fmt "%.1f ms" "$at_ours") into the audio" "$(fmt "%.1f ms" "$at_peer")" \
            "$(fmt "%+.1f ms" "$(calc "$at_ours - $at_peer")")" "≤ + 1 ms" \
            "$(awk -v a="$at_ours" -v b="$at_peer" 'BEGIN { print (a <= b + 1) ? "yes" : "**no**" }')"
        note "(2) $name in the WAV file: the first audible sample lies $(ms "$at_ours") into tessary's audio, $(ms "$at_peer") into fluidsynth's and $(ms "$(median "position_${key}_timidity")") into timidity's."
    done
    note "(2) $runs runs per side and place, all sides interleaved; the ratio is tessary over timidity. All three play WALTZ.MID at 44.1 kHz with the same SoundFont: tessary through its defaults (TESSARY_SOUNDFONT set), fluidsynth -ni, and timidity with a configuration given with -c that maps every instrument and drum to that SoundFont, so that it opens no other. At the null sink (the path a listener hears): tessary and fluidsynth -a pulseaudio play to a private PulseAudio daemon's null sink, timidity -Os to ALSA's default device, which is PulseAudio's plugin; a parec started before the program records the sink's monitor in 5 ms blocks, and the clock stops at the first sample of at least -60 dBFS (placed within its block). In the WAV file: tessary with TESSARY_AUDIO_DRIVER=file (paced in real time), fluidsynth -F and timidity -Ow (faster than real time), the clock stopping when a watcher following the file with inotify can read back the first such sample; the time runs from the fork in both."
    figure_done "(2)" "$start"
}

# ---------------------------------------------------------------- (3) copy
figure3() {
    local start dir=$work/fig3 out=$work/out entry label bytes i side
    start=$(date +%s)
    log "(3) copy over LOGO.SYS"
    local sizes=("150 KB:153600" "100 MB:104857600" "1 GB:1073741824")
    [ "$tiny" = 0 ] || sizes=("150 KB:153600")
    local rss_ours=() rss_peer=() keys=()
    for entry in "${sizes[@]}"; do
        label=${entry%%:*}
        bytes=${entry#*:}
        local key=${label// /}
        local free_kb
        free_kb=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
        if [ $((free_kb * 1024)) -lt $((bytes * 3)) ]; then
            row "(3) copy over LOGO.SYS, $label" "skipped: not enough free disk" "—" "—" "≤ 1.10" "—"
            continue
        fi
        mkdir -p "$dir/src" "$dir/drive_c"
        "$helpers/bench_copy" --make "$dir/src/PICTURE.BMP" "$bytes"
        cp "$dir/src/PICTURE.BMP" "$dir/drive_c/LOGO.SYS"
        local n=$runs
        for ((i = 0; i < n; i++)); do
            for side in $(order "$i" ours peer); do
                "$helpers/bench_copy" --evict "$dir/src/PICTURE.BMP" "$dir/drive_c/LOGO.SYS"
                case $side in
                    ours)
                        (cd "$dir/src" && helper "$out" env TESSARY_DRIVE_C="$dir/drive_c" \
                            "$helpers/bench_run_stats" --keep-output -- "$helpers/bench_copy")
                        record "copy_call_$key" "$(get copy_ms "$out")" ;;
                    peer)
                        helper "$out" "$helpers/bench_run_stats" -- cp "$dir/src/PICTURE.BMP" \
                            "$dir/drive_c/LOGO.SYS" ::then:: sync "$dir/drive_c/LOGO.SYS" ;;
                esac
                record "copy_${side}_$key" "$(get wall_ms "$out")"
                record "copy_rss_${side}_$key" "$(get max_rss_kb "$out")"
            done
        done
        rm -rf "$dir/src" "$dir/drive_c"
        local ours peer
        ours=$(median "copy_ours_$key")
        peer=$(median "copy_peer_$key")
        row "(3) copy over LOGO.SYS, $label" "$(ms "$ours") (call $(ms "$(median "copy_call_$key")"))" \
            "$(ms "$peer")" "$(ratio "$ours" "$peer")" "≤ 1.10" "$(within "$ours" "$peer" 1.10)"
        keys+=("$key")
        rss_ours+=("$(median "copy_rss_ours_$key")")
        rss_peer+=("$(median "copy_rss_peer_$key")")
    done
    if [ ${#keys[@]} -gt 0 ]; then
        row "(3) copy: peak memory at $(IFS=/; echo "${keys[*]}")" "$(mib_list "${rss_ours[@]}")" \
            "$(mib_list "${rss_peer[@]}") (cp)" "—" "flat (spread ≤ 1 MiB)" "$(spread_within_mib "${rss_ours[@]}")"
    fi
    note "(3) Median of $runs runs. Ours: a process that calls ReplaceBootScreen once (pick, copy, flush, rename over LOGO.SYS), timed from fork to exit, the call alone in brackets; peer: \`cp SRC LOGO.SYS\` then \`sync LOGO.SYS\` (sync of the one file, so that other programs' writes do not count), also from the first fork to the last exit, so the peer pays two program starts to our one. Both read a cold source: before each run both files are flushed and dropped from the page cache with posix_fadvise(DONTNEED), which does for these files what drop_caches does for the whole machine without slowing everything else on it. Sources are noise written for the run and removed afterwards; coreutils cp copies within the kernel (copy_file_range)."
    figure_done "(3)" "$start"
}

# ---------------------------------------------------------------- (4) listing
figure4() {
    local start dir=$work/fig4 out=$work/out n i k side
    start=$(date +%s)
    log "(4) PickFile over large folders"
    local sizes=(10 10000 1000000)
    [ "$tiny" = 0 ] || sizes=(10)
    local rss_list=() rss_peer_list=()
    for n in "${sizes[@]}"; do
        log "    $n entries"
        "$helpers/bench_pick" --populate "$dir/d$n" "$n"
        local ks=(0 $((n / 2)) $((n - 1)))
        for ((i = 0; i < runs; i++)); do
            for k in "${ks[@]}"; do
                for side in $(order $((i + k)) ours peer); do
                    case $side in
                        ours)
                            helper "$out" "$helpers/bench_run_stats" --keep-output \
                                -- "$helpers/bench_pick" "$dir/d$n" "$k"
                            record "pick_call_${n}_$k" "$(get pick_ms "$out")" ;;
                        peer)
                            # "." and ".." come first, and head counts from 1.
                            helper "$out" "$helpers/bench_run_stats" -- ls -f "$dir/d$n" \
                                ::pipe:: head -n $((k + 3)) ;;
                    esac
                    record "pick_${side}_${n}_$k" "$(get wall_ms "$out")"
                    record "pick_rss_${side}_$n" "$(get max_rss_kb "$out")"
                done
            done
        done
        rm -rf "$dir/d$n"
        local label
        for k in "${ks[@]}"; do
            label="k = $(group "$k")"
            [ "$k" != 0 ] || label="k = 0 (start)"
            [ "$k" != $((n / 2)) ] || [ "$k" = 0 ] || label="k = $(group "$k") (middle)"
            [ "$k" != $((n - 1)) ] || label="k = $(group "$k") (end)"
            local ours peer
            ours=$(median "pick_ours_${n}_$k")
            peer=$(median "pick_peer_${n}_$k")
            row "(4) PickFile, $(group "$n") entries, $label" \
                "$(ms "$ours") (call $(fmt "%.3f ms" "$(median "pick_call_${n}_$k")"))" \
                "$(ms "$peer")" "$(ratio "$ours" "$peer")" "—" "—"
        done
        rss_list+=("$(median "pick_rss_ours_$n")")
        rss_peer_list+=("$(median "pick_rss_peer_$n")")
    done
    local n_big=${sizes[-1]}
    if [ "$n_big" -ge 1000 ]; then
        local t0 tmid tend lin lin_peer p0 pmid pend
        t0=$(median "pick_call_${n_big}_0")
        tmid=$(median "pick_call_${n_big}_$((n_big / 2))")
        tend=$(median "pick_call_${n_big}_$((n_big - 1))")
        lin=$(awk -v a="$t0" -v m="$tmid" -v e="$tend" 'BEGIN { printf "%.2f", (e - a) / (m - a) }')
        p0=$(median "pick_peer_${n_big}_0")
        pmid=$(median "pick_peer_${n_big}_$((n_big / 2))")
        pend=$(median "pick_peer_${n_big}_$((n_big - 1))")
        lin_peer=$(awk -v a="$p0" -v m="$pmid" -v e="$pend" 'BEGIN { d = m - a; if (d > 0) printf "%.2f", (e - a) / d; else print "—" }')
        row "(4) PickFile linear in k, $(group "$n_big") entries: (t(end) − t(0)) / (t(middle) − t(0))" \
            "$lin" "$lin_peer" "—" "2 ± 0.4" \
            "$(awk -v r="$lin" 'BEGIN { print (r >= 1.6 && r <= 2.4) ? "yes" : "**no**" }')"
    fi
    row "(4) PickFile peak memory at $(IFS=/; echo "${sizes[*]}") entries" "$(mib_list "${rss_list[@]}")" \
        "$(mib_list "${rss_peer_list[@]}") (ls)" "—" "constant (spread ≤ 1 MiB)" \
        "$(spread_within_mib "${rss_list[@]}")"
    note "(4) Median of $runs runs. Folders of empty *.BMP files, listed warm. Ours: a process that enters the folder and calls PickFileAt(\"*.BMP\", k) once, from fork to exit, the call alone in brackets; peer: \`ls -f FOLDER | head -n k+3\` (no shell; ls -f lists unsorted and includes . and ..), from the first fork to the last exit, so the peer pays two program starts to our one. Linearity is judged on the call times: for t = a + b·k the ratio is 2."
    figure_done "(4)" "$start"
}

# ---------------------------------------------------------------- (5) playing
figure5() {
    local start dir=$work/fig5 out=$work/out i side
    start=$(date +%s)
    local play_ms=10000 steady_ms=3000
    if [ "$tiny" = 1 ]; then
        play_ms=2000
        steady_ms=1000
    fi
    log "(5) CPU and memory while playing for $((play_ms / 1000)) s"
    make_drive "$dir/drive" 0 1 300
    cp "$midi" "$dir/drive/TESSARY/"
    local font=/usr/share/sounds/sf2/default-GM.sf2
    local period_frames
    period_frames=$(sed -n 's/.*kSequencerPeriodSizeFrames = \([0-9]*\);.*/\1/p' \
        "$root/platform/sound/private/synth_preparation.h")
    local ours_env=() peer_args=()
    local how
    if [ ${#pulse_env[@]} -gt 0 ]; then
        ours_env=("${pulse_env[@]}")
        peer_args=(-a pulseaudio)
        how="a private PulseAudio daemon's null sink, which takes audio in real time"
    else
        ours_env=(TESSARY_AUDIO_DRIVER=file TESSARY_AUDIO_FILE="$dir/tessary.wav")
        peer_args=(-a file -o audio.file.name="$dir/fluidsynth.wav")
        how="the file driver (no private PulseAudio daemon: it could not be started, or TESSARY_BENCH_NO_PULSE was set), which paces itself in real time"
    fi
    for ((i = 0; i < runs; i++)); do
        for side in $(order "$i" ours peer); do
            case $side in
                ours)
                    (cd "$dir/drive/TESSARY" && helper "$out" env TESSARY_DRIVE_C="$dir/drive" \
                        "${ours_env[@]}" "$helpers/bench_run_stats" --stop-after-ms "$play_ms" \
                        --steady-from-ms "$steady_ms" --log "$logs/tessary.log" -- "$tessary") ;;
                peer)
                    helper "$out" env "${pulse_env[@]}" "$helpers/bench_run_stats" \
                        --stop-after-ms "$play_ms" --steady-from-ms "$steady_ms" \
                        --log "$logs/fluidsynth.log" -- fluidsynth -ni -q -r 44100 \
                        "${peer_args[@]}" "$font" "$midi" ;;
            esac
            record "play_cpu_$side" "$(get cpu_share "$out")"
            record "play_steady_$side" "$(get steady_cpu_share "$out")"
            record "play_rss_$side" "$(get max_rss_kb "$out")"
        done
    done
    local cpu_ours cpu_peer st_ours st_peer rss_ours rss_peer rss_bare budget
    cpu_ours=$(median play_cpu_ours)
    cpu_peer=$(median play_cpu_peer)
    st_ours=$(median play_steady_ours)
    st_peer=$(median play_steady_peer)
    pct() { fmt "%.1f %%" "$(calc "$1 * 100")"; }
    row "(5) CPU share while a tune plays $((play_ms / 1000)) s (whole run, start-up included)" \
        "$(pct "$cpu_ours")" "$(pct "$cpu_peer") (fluidsynth -ni)" "$(ratio "$cpu_ours" "$cpu_peer")" \
        "≤ 1.00" "$(within "$cpu_ours" "$cpu_peer" 1.00)"
    row "(5) CPU share while a tune plays, steady ($((steady_ms / 1000))–$((play_ms / 1000)) s)" \
        "$(pct "$st_ours") ($(pct "$(quantile play_steady_ours 0.25)")–$(pct "$(quantile play_steady_ours 0.75)"))" \
        "$(pct "$st_peer") (fluidsynth -ni)" "$(ratio "$st_ours" "$st_peer")" \
        "≤ 0.10" "$(within "$st_ours" "$st_peer" 0.10)"
    rss_ours=$(median play_rss_ours)
    rss_peer=$(median play_rss_peer)
    rss_bare=$(median rss_bare)
    budget=$(calc "$rss_peer + $rss_bare")
    row "(5) peak memory while a tune plays" "$(mib "$rss_ours")" \
        "$(mib "$budget") (fluidsynth $(mib "$rss_peer") + bare Qt window $(mib "$rss_bare"))" \
        "$(ratio "$rss_ours" "$budget")" "≤ 1.00" "$(within "$rss_ours" "$budget" 1.00)"
    note "(5) Both play WALTZ.MID with the default SoundFont (FluidR3) through $how; each is ended with SIGTERM after $((play_ms / 1000)) s. fluidsynth runs with its stock settings (64-frame periods, 16 of them), tessary with $period_frames-frame periods (FluidSynth asks PulseAudio to buffer one period); both with reverb and chorus. CPU share is user + system time over wall time (100 % = one core); the steady share is read from /proc between $((steady_ms / 1000)) s and the end, which leaves the SoundFont load out. Peak memory is the largest resident set (getrusage)."
    figure_done "(5)" "$start"
}

# ---------------------------------------------------------------- (6) micro
figure6() {
    local start csv=$work/micro.csv
    start=$(date +%s)
    log "(6) micro-benchmarks"
    local options=(--benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true)
    [ "$tiny" = 0 ] || options=(--benchmark_min_time=0.01)
    helper "$work/micro.txt" "$helpers/bench_micro" "${options[@]}" --benchmark_out="$csv" \
        --benchmark_out_format=csv
    # name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,label,error_occurred,error_message
    micro() {
        awk -F, -v want="$1" -v per="$2" '
            { gsub(/"/, "", $1) }
            $1 == want || $1 == want "_median" {
                if ($9 == "true") { print "error"; exit }
                t = $4 / per; unit = $5
                if (unit == "ns" && t >= 1000) { t /= 1000; unit = "us" }
                if (unit == "us" && t >= 1000) { t /= 1000; unit = "ms" }
                sub(/^us$/, "µs", unit)
                printf "%.3g %s\n", t, unit; exit
            }' "$csv"
    }
    micro_ns() {
        awk -F, -v want="$1" -v per="$2" '
            { gsub(/"/, "", $1) }
            $1 == want || $1 == want "_median" {
                f = ($5 == "ns") ? 1 : ($5 == "us") ? 1e3 : ($5 == "ms") ? 1e6 : 1e9
                print $4 * f / per; exit
            }' "$csv"
    }
    local pairs=(
        "profile reader: key near the end of a 1 MB WIN.INI|BM_ProfileKeyNearEndOf1MB|BM_ReadAll1MB|1|read() of the whole file: "
        "StrToInt, per conversion|BM_StrToInt|BM_Strtol|4|strtol + checks: "
        "MatchesWildcard, per match|BM_MatchesWildcard|BM_Fnmatch|4|fnmatch(FNM_CASEFOLD): "
        "MCI command parse (\"status NoSuch mode\")|BM_MciParseStatus||1|"
    )
    local entry title ours_name peer_name per peer_label
    for entry in "${pairs[@]}"; do
        IFS='|' read -r title ours_name peer_name per peer_label <<<"$entry"
        local ours peer="—" r="—"
        ours=$(micro "$ours_name" "$per")
        [ -n "$ours" ] || ours="not run"
        if [ -n "$peer_name" ]; then
            peer="$peer_label$(micro "$peer_name" "$per")"
            r=$(ratio "$(micro_ns "$ours_name" "$per")" "$(micro_ns "$peer_name" "$per")")
        fi
        row "(6) $title" "$ours" "$peer" "$r" "—" "—"
    done
    note "(6) Google Benchmark, CPU time per operation, median of $( [ "$tiny" = 1 ] && echo 1 || echo "$runs") repetitions. The profile reader's peer is the floor any reader pays (reading the file in 64 KiB chunks); the MCI parser has no peer and is timed through a command that fails at the alias, after parsing, so no device is involved."
    figure_done "(6)" "$start"
}

# ---------------------------------------------------------------- (7) logo
figure7() {
    local start dir=$work/fig7 out=$work/out i side name photo
    start=$(date +%s)
    log "(7) photo to boot picture: tessary-logo vs ImageMagick"
    mkdir -p "$dir"
    # Photos nobody here made: Debian's mate-backgrounds.
    local photo_dir=/usr/share/backgrounds/mate/nature
    local photos=(LadyBird TwoWings Storm RainDrops Dune GreenMeadow)
    [ "$tiny" = 0 ] || photos=(GreenMeadow)
    local n=$runs all_met=yes count=0
    local sum_psnr_ours=0 sum_psnr_peer=0 sum_ours=0 sum_peer=0
    for name in "${photos[@]}"; do
        photo=$photo_dir/$name.jpg
        if [ ! -f "$photo" ]; then
            row "(7) photo → boot picture, $name" "not installed (mate-backgrounds)" "—" "—" "—" "—"
            all_met="—"
            continue
        fi
        # The reference both are measured against: the photo resized to
        # 320x400 by ImageMagick in full colour.
        convert "$photo" -resize '320x400!' "$dir/reference.png"
        # Run -1 reads the photo into the page cache and is not counted.
        for ((i = -1; i < n; i++)); do
            for side in $(order $((i + 1)) ours peer); do
                case $side in
                    ours)
                        helper "$out" "$helpers/bench_run_stats" -- "$tessary_logo" --stretch \
                            "$photo" "$dir/ours.bmp" ;;
                    peer)
                        helper "$out" "$helpers/bench_run_stats" -- convert "$photo" \
                            -resize '320x400!' -colors 256 -type Palette "BMP3:$dir/peer.bmp" ;;
                esac
                [ "$i" -lt 0 ] || record "logo_${side}_$name" "$(get wall_ms "$out")"
            done
        done
        local psnr_ours psnr_peer t_ours t_peer size quality_met time_met
        # compare exits 1 when the pictures differ, which they do.
        psnr_ours=$(compare -metric PSNR "$dir/ours.bmp" "$dir/reference.png" null: 2>&1 || true)
        psnr_peer=$(compare -metric PSNR "$dir/peer.bmp" "$dir/reference.png" null: 2>&1 || true)
        t_ours=$(median "logo_ours_$name")
        t_peer=$(median "logo_peer_$name")
        size=$(identify -format '%wx%h' "$photo")
        quality_met=$(awk -v a="$psnr_ours" -v b="$psnr_peer" 'BEGIN { print (a >= b) ? "yes" : "**no**" }')
        time_met=$(within "$t_ours" "$t_peer" 1.5)
        [ "$quality_met $time_met" = "yes yes" ] || all_met="**no**"
        row "(7) photo → boot picture, $name.jpg ($size): PSNR vs the reference resize; time" \
            "$(fmt "%.2f dB" "$psnr_ours"), $(ms "$t_ours")" \
            "$(fmt "%.2f dB" "$psnr_peer"), $(ms "$t_peer") (convert)" \
            "time $(ratio "$t_ours" "$t_peer")" "PSNR ≥ peer; time ≤ 1.5" \
            "$( [ "$quality_met $time_met" = "yes yes" ] && echo yes || echo "**no**")"
        count=$((count + 1))
        sum_psnr_ours=$(calc "$sum_psnr_ours + $psnr_ours")
        sum_psnr_peer=$(calc "$sum_psnr_peer + $psnr_peer")
        sum_ours=$(calc "$sum_ours + $t_ours")
        sum_peer=$(calc "$sum_peer + $t_peer")
    done
    if [ "$count" -gt 1 ]; then
        row "(7) photo → boot picture, all $count photos: mean PSNR; total time" \
            "$(fmt "%.2f dB" "$(calc "$sum_psnr_ours / $count")"), $(ms "$sum_ours")" \
            "$(fmt "%.2f dB" "$(calc "$sum_psnr_peer / $count")"), $(ms "$sum_peer") (convert)" \
            "time $(ratio "$sum_ours" "$sum_peer")" "every photo met" "$all_met"
    fi
    note "(7) Median of $n runs per photo, the sides interleaved, each timed from fork to exit (decoding the JPEG, resampling, reducing to 256 colours, writing the BMP). Ours: \`tessary-logo --stretch PHOTO OUT.BMP\` (Qt's JPEG reader and smooth scaling, libimagequant at speed 7 with full dithering); peer: \`convert PHOTO -resize 320x400! -colors 256 -type Palette BMP3:OUT.BMP\` (ImageMagick $(convert -version | sed -n 's/^Version: ImageMagick \([^ ]*\).*/\1/p'), its default Lanczos resize and dithered colour reduction). Closeness is the PSNR over R, G and B that ImageMagick's \`compare -metric PSNR\` gives between each output and the same reference, the photo resized by ImageMagick to 320x400 in full colour (which, if anything, favours the peer, whose resize it is). Photos: the JPEG wallpapers of Debian's mate-backgrounds."
    figure_done "(7)" "$start"
}

# ---------------------------------------------------------------- (8) disk image
# Fills most of a FAT32 image's clusters with files, as a well-used disk's
# are: seven files of 4 GiB less a cluster (the most one FAT file holds),
# each one unbroken run of clusters from cluster 20000 on, entered in the
# root folder through mcopy and given their chains and sizes in both FAT
# copies and FSInfo's free count. Their contents stay holes of the sparse
# file, so the image costs only its FAT on disk.
fill_fat32() {
    local image=$1 i
    for i in 1 2 3 4 5 6 7; do
        : >"$work/fill.empty"
        MTOOLS_SKIP_CHECK=1 mcopy -i "$image" "$work/fill.empty" "::FILL$i.BIN"
    done
    python3 - "$image" <<'EOF'
import array, struct, sys
path = sys.argv[1]
with open(path, "r+b") as f:
    boot = f.read(512)
    bps, spc = struct.unpack_from("<HB", boot, 11)
    reserved, fats = struct.unpack_from("<HB", boot, 14)
    spf, = struct.unpack_from("<I", boot, 36)
    root, = struct.unpack_from("<I", boot, 44)
    fsinfo, = struct.unpack_from("<H", boot, 48)
    cluster_bytes = bps * spc
    per_file = (0xFFFFFFFF // cluster_bytes)
    first_data = reserved + fats * spf
    # The root folder's first cluster holds the FILLn.BIN entries.
    f.seek((first_data + (root - 2) * spc) * bps)
    folder = bytearray(f.read(cluster_bytes))
    start = 20000
    used = 0
    for slot in range(0, len(folder), 32):
        name = bytes(folder[slot:slot + 11])
        if not name.startswith(b"FILL") or name[8:11] != b"BIN":
            continue
        links = array.array("I", range(start + 1, start + per_file + 1))
        links[-1] = 0x0FFFFFFF
        for copy in range(fats):
            f.seek((reserved + copy * spf) * bps + start * 4)
            f.write(links.tobytes())
        struct.pack_into("<HI", folder, slot + 26, start & 0xFFFF, per_file * cluster_bytes)
        struct.pack_into("<H", folder, slot + 20, start >> 16)
        start += per_file
        used += per_file
    f.seek((first_data + (root - 2) * spc) * bps)
    f.write(folder)
    f.seek(fsinfo * bps + 488)
    free, = struct.unpack("<I", f.read(4))
    f.seek(fsinfo * bps + 488)
    f.write(struct.pack("<I", free - used))
EOF
}

figure8() {
    local start dir=$work/fig8 out=$work/out entry label size_mib key image i side mkfs_options
    start=$(date +%s)
    log "(8) LOGO.SYS replaced inside a FAT32 disk image"
    local load_before load_after
    load_before=$(cut -d ' ' -f 1 /proc/loadavg)
    local images=("64 MB:64:" "2 GB:2048:" "32 GB:32768:-s 16")
    [ "$tiny" = 0 ] || images=("64 MB:64:")
    local picture_bytes=$((tiny ? 1048576 : 4194304))
    local picture_label=$((picture_bytes / 1048576))
    mkdir -p "$dir"
    "$helpers/bench_copy" --make "$dir/PICTURE.BMP" "$picture_bytes"
    "$helpers/bench_copy" --make "$dir/NOTE.TXT" 100
    local rss_ours=() rss_peer=() keys=()
    local n=$((tiny ? runs : 2 * runs))
    for entry in "${images[@]}"; do
        label=${entry%%:*}
        size_mib=${entry#*:}
        mkfs_options=${size_mib#*:}
        size_mib=${size_mib%%:*}
        key=${label// /}
        image="$dir/disk$key.img"
        # Sparse: mkfs.fat writes the boot sectors, FATs and root folder only.
        truncate -s "${size_mib}M" "$image"
        # shellcheck disable=SC2086
        mkfs.fat -F 32 $mkfs_options "$image" >/dev/null
        MTOOLS_SKIP_CHECK=1 mcopy -i "$image" "$dir/PICTURE.BMP" ::LOGO.SYS
        [ "$size_mib" -lt 32768 ] || fill_fat32 "$image"
        # One image per side, so that what one side writes is not what the
        # next one finds changed: ours, the same written by mcopy before each
        # of our runs (the FAT noted by our last write no longer holds, and
        # the whole of it is checked), and the peer's.
        cp --sparse=always "$image" "$image.changed"
        cp --sparse=always "$image" "$image.peer"
        for ((i = 0; i < n; i++)); do
            for side in $(order "$i" ours changed mcopy mcopy_sync); do
                case $side in
                    ours)
                        "$helpers/bench_copy" --evict "$dir/PICTURE.BMP" "$image"
                        helper "$out" "$helpers/bench_run_stats" --keep-output \
                            -- "$helpers/bench_disk_image" "$image" "$dir/PICTURE.BMP"
                        record "image_call_$key" "$(get replace_ms "$out")" ;;
                    changed)
                        MTOOLS_SKIP_CHECK=1 mcopy -o -i "$image.changed" "$dir/NOTE.TXT" ::NOTE.TXT
                        "$helpers/bench_copy" --evict "$dir/PICTURE.BMP" "$image.changed"
                        helper "$out" "$helpers/bench_run_stats" --keep-output \
                            -- "$helpers/bench_disk_image" "$image.changed" "$dir/PICTURE.BMP"
                        record "image_call_changed_$key" "$(get replace_ms "$out")" ;;
                    mcopy)
                        "$helpers/bench_copy" --evict "$dir/PICTURE.BMP" "$image.peer"
                        helper "$out" "$helpers/bench_run_stats" -- env MTOOLS_SKIP_CHECK=1 \
                            mcopy -o -i "$image.peer" "$dir/PICTURE.BMP" ::LOGO.SYS ;;
                    mcopy_sync)
                        "$helpers/bench_copy" --evict "$dir/PICTURE.BMP" "$image.peer"
                        helper "$out" "$helpers/bench_run_stats" -- env MTOOLS_SKIP_CHECK=1 \
                            mcopy -o -i "$image.peer" "$dir/PICTURE.BMP" ::LOGO.SYS ::then:: \
                            sync "$image.peer" ;;
                esac
                record "image_${side}_$key" "$(get wall_ms "$out")"
                record "image_rss_${side}_$key" "$(get max_rss_kb "$out")"
            done
        done
        local checked
        for checked in "$image" "$image.changed"; do
            if fsck.fat -n "$checked" >"$logs/fsck.log" 2>&1; then
                note "(8) fsck.fat -n found the $label image ($([ "$checked" = "$image" ] && echo ours || echo changed by mcopy)) clean after its runs."
            else
                note "(8) fsck.fat -n found the $label image damaged after its runs: $(tail -n 3 "$logs/fsck.log" | tr '\n' ' ')"
            fi
        done
        rm -f "$image" "$image.changed" "$image.peer"
        local ours wall peer synced changed changed_wall
        ours=$(median "image_call_$key")
        wall=$(median "image_ours_$key")
        changed=$(median "image_call_changed_$key")
        changed_wall=$(median "image_changed_$key")
        peer=$(median "image_mcopy_$key")
        synced=$(median "image_mcopy_sync_$key")
        row "(8) replace LOGO.SYS ($picture_label MB) in a $label FAT32 image, the run's path (FAT as our last write left it), vs \`mcopy -o\` then \`sync IMAGE\`" \
            "$(ms "$ours") (process $(ms "$wall"))" "$(ms "$synced")" \
            "$(ratio "$ours" "$synced") (process $(ratio "$wall" "$synced"))" "≤ 1.20" \
            "$(within "$ours" "$synced" 1.20)"
        row "(8) the same, the image changed by mcopy since our last write (the whole FAT checked)" \
            "$(ms "$changed") (process $(ms "$changed_wall"))" "$(ms "$synced")" \
            "$(ratio "$changed" "$synced") (process $(ratio "$changed_wall" "$synced"))" "≤ 1.20" \
            "$(within "$changed" "$synced" 1.20)"
        row "(8) for reference: the first vs \`mcopy -o\` without a flush" "$(ms "$ours")" \
            "$(ms "$peer")" "$(ratio "$ours" "$peer")" "—" "—"
        keys+=("$key")
        rss_ours+=("$(median "image_rss_ours_$key")")
        rss_peer+=("$(median "image_rss_mcopy_$key")")
    done
    load_after=$(cut -d ' ' -f 1 /proc/loadavg)
    local largest
    largest=$(printf '%s\n' "${rss_ours[@]}" | sort -g | tail -n 1)
    local flat
    flat=$(spread_within_mib "${rss_ours[@]}")
    [ "$largest" -lt $((8 * 1024)) ] || flat="**no**"
    row "(8) disk image: peak memory at $(IFS=/; echo "${keys[*]}")" "$(mib_list "${rss_ours[@]}")" \
        "$(mib_list "${rss_peer[@]}") (mcopy)" "—" "flat (spread ≤ 1 MiB), < 8 MiB" "$flat"
    note "(8) Median of $n runs per image and side, the sides interleaved (each run in rotated order); load average (1 min) $load_before at the figure's start, $load_after at its end. Each run replaces the LOGO.SYS left by the previous one (each image starts with one of the same size put there by mcopy), with the picture ($picture_label MB of noise) and the image dropped from the page cache first (flushed, then posix_fadvise DONTNEED). Every side writes its own copy of the image. Ours: the path a run takes, timed inside the process from the creation of the boot screen's C:\\LOGO.SYS stream to the end of its Commit (drive C, the image, mounted before as a run has mounted it): the look for emulators in /proc, the locks, the image opened for writing, the entry checks, the intent record written and flushed, the FAT checked (only the sectors the write needs while the image file is as our last write noted it: same size, mtime and ctime; the whole FAT, streamed, when it is not), the FAT copies compared where they are about to be written, and the writes in their crash-safe order with their fdatasync calls (contents and new chain, entry, old chain); the whole process, fork to exit, in brackets. \"Changed by mcopy\": before each of those runs, untimed, \`mcopy -o\` writes a 100-byte NOTE.TXT into that image, so every run finds the note of our last write stale and checks the whole FAT. Peer: \`mcopy -o -i IMAGE PICTURE ::LOGO.SYS\` followed by \`sync IMAGE\`, so that both end with the data on disk, fork to exit; and, for reference, mcopy alone, which writes in place and flushes nothing. The images are sparse files made by mkfs.fat -F 32 (64 MB: 512-byte clusters; 2 GB: 4 KiB clusters, a 2 MiB FAT; 32 GB: -s 16, 8 KiB clusters, a 16 MiB FAT, 87 % of its clusters given to seven files of 4 GiB each by writing their chains into both FAT copies, so that the FAT is data, not holes); fsck.fat -n checks our images after their runs."
    figure_done "(8)" "$start"
}

# ---------------------------------------------------------------- (9) QEMU's formats
figure9() {
    local start dir=$work/fig9 out=$work/out entry label size_mib key raw qcow i side
    start=$(date +%s)
    log "(9) LOGO.SYS replaced inside a qcow2 image, through qemu-nbd"
    if ! command -v qemu-nbd >/dev/null || ! command -v qemu-img >/dev/null; then
        note "(9) not measured: qemu-nbd or qemu-img is missing (qemu-utils)"
        figure_done "(9)" "$start"
        return
    fi
    local images=("64 MB:64" "2 GB:2048")
    [ "$tiny" = 0 ] || images=("64 MB:64")
    local picture_bytes=$((tiny ? 1048576 : 4194304))
    local picture_label=$((picture_bytes / 1048576))
    mkdir -p "$dir"
    "$helpers/bench_copy" --make "$dir/PICTURE.BMP" "$picture_bytes"
    local rss_qcow=() rss_raw=() rss_tree=() keys=()
    local n=$((tiny ? runs : 2 * runs))
    for entry in "${images[@]}"; do
        label=${entry%%:*}
        size_mib=${entry#*:}
        key=${label// /}
        raw="$dir/disk$key.img"
        qcow="$dir/disk$key.qcow2"
        truncate -s "${size_mib}M" "$raw"
        mkfs.fat -F 32 "$raw" >/dev/null
        MTOOLS_SKIP_CHECK=1 mcopy -i "$raw" "$dir/PICTURE.BMP" ::LOGO.SYS
        qemu-img convert -f raw -O qcow2 "$raw" "$qcow"
        for ((i = 0; i < n; i++)); do
            for side in $(order "$i" raw qcow2 session); do
                case $side in
                    raw)
                        "$helpers/bench_copy" --evict "$dir/PICTURE.BMP" "$raw"
                        helper "$out" "$helpers/bench_run_stats" --keep-output \
                            -- "$helpers/bench_disk_image" "$raw" "$dir/PICTURE.BMP"
                        record "fmt_raw_$key" "$(get replace_ms "$out")"
                        record "fmt_rss_raw_$key" "$(sed -n 's/^max_rss_kb=//p' "$out" | head -n 1)" ;;
                    qcow2)
                        "$helpers/bench_copy" --evict "$dir/PICTURE.BMP" "$qcow"
                        helper "$out" "$helpers/bench_run_stats" --keep-output \
                            -- "$helpers/bench_disk_image" "$qcow" "$dir/PICTURE.BMP"
                        record "fmt_qcow2_$key" "$(get replace_ms "$out")"
                        # The helper's own peak first, then the largest of
                        # its processes, qemu-nbd among them.
                        record "fmt_rss_qcow2_$key" "$(sed -n 's/^max_rss_kb=//p' "$out" | head -n 1)"
                        record "fmt_rss_tree_$key" "$(get max_rss_kb "$out")" ;;
                    session)
                        "$helpers/bench_copy" --evict "$qcow"
                        helper "$out" "$helpers/bench_nbd_session" qcow2 "$qcow"
                        record "fmt_session_$key" "$(get session_ms "$out")" ;;
                esac
            done
        done
        if qemu-img check -q "$qcow" >"$logs/qemu-img-check.log" 2>&1 &&
            qemu-img convert -O raw "$qcow" "$dir/back.img" &&
            fsck.fat -n "$dir/back.img" >"$logs/fsck.log" 2>&1; then
            note "(9) qemu-img check found the $label qcow2 image clean after its runs, and fsck.fat -n its volume."
        else
            note "(9) the $label qcow2 image is damaged after its runs: $(tail -n 3 "$logs/qemu-img-check.log" "$logs/fsck.log" 2>/dev/null | tr '\n' ' ')"
        fi
        rm -f "$raw" "$qcow" "$dir/back.img"
        local through raw_ms over session
        through=$(median "fmt_qcow2_$key")
        raw_ms=$(median "fmt_raw_$key")
        over=$(calc "$through - $raw_ms")
        session=$(median "fmt_session_$key")
        row "(9) replace LOGO.SYS ($picture_label MB) in a $label FAT32 qcow2 image, the run's path: its cost over the raw path vs one qemu-nbd session (start, read a sector through libnbd, disconnect)" \
            "$(ms "$over") ($(ms "$through") − raw $(ms "$raw_ms"))" "$(ms "$session")" \
            "$(ratio "$over" "$session")" "≤ 1.20" "$(within "$over" "$session" 1.20)"
        keys+=("$key")
        rss_qcow+=("$(median "fmt_rss_qcow2_$key")")
        rss_raw+=("$(median "fmt_rss_raw_$key")")
        rss_tree+=("$(median "fmt_rss_tree_$key")")
    done
    local largest flat
    largest=$(printf '%s\n' "${rss_qcow[@]}" | sort -g | tail -n 1)
    flat=$(spread_within_mib "${rss_qcow[@]}")
    [ "$largest" -lt $((8 * 1024)) ] || flat="**no**"
    row "(9) qcow2 image: peak memory of the writing process at $(IFS=/; echo "${keys[*]}")" \
        "$(mib_list "${rss_qcow[@]}")" "$(mib_list "${rss_raw[@]}") (the raw path)" "—" \
        "flat (spread ≤ 1 MiB), < 8 MiB" "$flat"
    note "(9) Median of $n runs per image, the three sides interleaved. Each run replaces the LOGO.SYS left by the previous one (the images start with one of the same size put there by mcopy; the qcow2 image is the raw one converted by qemu-img), with the picture ($picture_label MB of noise) and the image dropped from the page cache first. Both paths are the run's own, timed inside the process as in (8): from the creation of the C:\\LOGO.SYS stream to the end of its Commit; for the qcow2 image that includes the claim, the start of a qemu-nbd for writing, the NBD handshake, the writes and NBD flushes, and the disconnect with qemu-nbd closing the image and being reaped. Peer: the floor of one helper session as libnbd makes it on its own (nbd_connect_systemd_socket_activation of the same qemu-nbd command, one 512-byte read, nbd_shutdown, nbd_close, which reaps it). The peak memory is the writing process's own (libnbd, which it loads with dlopen, included); with its qemu-nbd the largest process peaked at $(mib_list "${rss_tree[@]}")."
    figure_done "(9)" "$start"
}

# ---------------------------------------------------------------- (10) waiting
# A process's own resident set, in KiB.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
comm_of() { cat "/proc/$1/comm" 2>/dev/null || true; }

figure10() {
    local start dir=$work/fig10 i side pid go load
    start=$(date +%s)
    log "(10) memory while waiting for the command"
    make_drive "$dir/drive" 1 1 2
    cp "$picture" "$midi" "$dir/drive/TESSARY/"
    cp "$picture" "$dir/drive/LOGO.SYS"
    local audio_env=("${pulse_env[@]}")
    if [ ${#pulse_env[@]} -eq 0 ]; then
        audio_env=(TESSARY_AUDIO_DRIVER=file TESSARY_AUDIO_FILE="$dir/tune.wav")
    fi
    go="$dir/go"
    # The command both sides wait for, until it is let go.
    # shellcheck disable=SC2016
    local command=(sh -c 'while [ ! -e "$0" ]; do sleep 0.05; done' "$go")
    load=$(cut -d ' ' -f 1 /proc/loadavg)
    for ((i = 0; i < runs; i++)); do
        for side in $(order "$i" tessary timeout); do
            rm -f "$go"
            case $side in
                tessary)
                    (cd "$dir/drive/TESSARY" && exec env TESSARY_DRIVE_C="$dir/drive" \
                        "${audio_env[@]}" "$tessary" -- "${command[@]}") >>"$logs/tessary.log" 2>&1 &
                    pid=$!
                    # Its run over, its window and tune gone, it waits.
                    for _ in $(seq 600); do
                        [ "$(comm_of "$pid")" != tessary-wait ] || break
                        sleep 0.05
                    done
                    [ "$(comm_of "$pid")" = tessary-wait ] || die "(10) tessary did not wait for its command" ;;
                timeout)
                    timeout --foreground 600 "${command[@]}" &
                    pid=$! ;;
            esac
            sleep 0.3
            record "wait_rss_$side" "$(rss_kb "$pid")"
            touch "$go"
            wait "$pid" || true
        done
    done
    local ours peer
    ours=$(median wait_rss_tessary)
    peer=$(median wait_rss_timeout)
    row "(10) resident memory while waiting for the command, the run over: tessary vs timeout --foreground" \
        "$(mib "$ours")" "$(mib "$peer")" "$(ratio "$ours" "$peer")" "≤ 8 MiB" \
        "$(awk -v v="$ours" 'BEGIN { print (v <= 8 * 1024) ? "yes" : "**no**" }')"
    note "(10) Median of $runs runs per side, interleaved; load average (1 min) $load at the figure's start. \`tessary -- COMMAND\` runs as in (1) with picture + tune (NumSeconds=2), COMMAND a shell loop waiting for a file; 300 ms after tessary has become tessary-wait (its run over: window, tune and synthesizer let go of) its own resident set (VmRSS) is read, beside that of \`timeout --foreground 600 COMMAND\` 300 ms after its start. Neither counts COMMAND."
    figure_done "(10)" "$start"
}

# ---------------------------------------------------------------- (11) command start
# `tessary -- COMMAND` as an emulator's launcher: from the fork to the moment
# COMMAND runs, against COMMAND started alone. With TESSARY_BENCH_BASELINE
# (another build's tessary), that build runs interleaved too, for a before
# and after in the same run.
figure11() {
    local start dir=$work/fig11 out=$work/out i side kind
    start=$(date +%s)
    log "(11) exec to COMMAND started"
    local kinds=(folder nopics raw qcow2)
    command -v qemu-img >/dev/null || kinds=(folder nopics raw)
    make_drive "$dir/folder" 1 0 60
    cp "$picture" "$dir/folder/TESSARY/"
    cp "$picture" "$dir/folder/LOGO.SYS"
    make_drive "$dir/nopics" 0 0 60
    cp "$picture" "$dir/nopics/TESSARY/"
    # The same drive as a FAT32 image (sparse, 64 MiB), raw and qcow2.
    local image=$dir/win95.img
    truncate -s 64M "$image"
    mkfs.fat -F 32 "$image" >/dev/null
    (export MTOOLS_SKIP_CHECK=1
        mmd -i "$image" ::WINDOWS ::TESSARY
        mcopy -i "$image" "$dir/folder/WINDOWS/WIN.INI" ::WINDOWS/WIN.INI
        mcopy -i "$image" "$dir/folder/TESSARY/TESSARY.INI" "$picture" ::TESSARY/
        mcopy -i "$image" "$picture" ::LOGO.SYS)
    [[ " ${kinds[*]} " != *" qcow2 "* ]] || qemu-img convert -O qcow2 "$image" "$dir/win95.qcow2"
    local baseline=${TESSARY_BENCH_BASELINE:-}
    local programs=(new)
    [ -z "$baseline" ] || programs+=(base)
    local sides=(alone) program
    for kind in "${kinds[@]}"; do
        for program in "${programs[@]}"; do sides+=("$program:$kind"); done
    done
    local stamp=("$helpers/bench_command_start" --stamp "$dir/stamp")
    local n=$((tiny ? runs : 2 * runs))
    for ((i = -1; i < n; i++)); do
        local alone_ms=""
        declare -A round=()
        for side in $(order $((i + 1)) "${sides[@]}"); do
            if [ "$side" = alone ]; then
                helper "$out" "$helpers/bench_command_start" --stamp-file "$dir/stamp" \
                    --log "$logs/command.log" -- "${stamp[@]}"
            else
                program=${side%%:*}
                kind=${side#*:}
                local binary=$tessary drive=$dir/$kind
                [ "$program" = new ] || binary=$baseline
                case $kind in
                    raw) drive=$image ;;
                    qcow2) drive=$dir/win95.qcow2 ;;
                esac
                helper "$out" env TESSARY_DRIVE_C="$drive" 'TESSARY_START_IN=C:\TESSARY' \
                    "$helpers/bench_command_start" --stamp-file "$dir/stamp" \
                    --log "$logs/tessary.log" -- "$binary" -- "${stamp[@]}"
            fi
            round[$side]=$(get command_ms "$out")
        done
        [ "$i" -ge 0 ] || continue
        record command_alone "${round[alone]}"
        for side in "${sides[@]}"; do
            [ "$side" != alone ] || continue
            record "command_$side" "${round[$side]}"
            # The pair's own ratio: both measured in the same round.
            record "command_ratio_$side" "$(ratio "${round[$side]}" "${round[alone]}")"
            record "command_over_$side" "$(calc "${round[$side]} - ${round[alone]}")"
        done
        unset round
    done
    local label
    for kind in "${kinds[@]}"; do
        case $kind in
            folder) label="drive C a host folder, NumPics=1" ;;
            nopics) label="drive C a host folder, NumPics=0" ;;
            raw) label="drive C a raw FAT32 image (64 MiB), NumPics=1" ;;
            qcow2) label="drive C a qcow2 FAT32 image (64 MiB), NumPics=1" ;;
        esac
        local before=""
        [ -z "$baseline" ] ||
            before="; before: $(ms_spread "command_base:$kind"), $(fmt "%+.1f ms" "$(median "command_over_base:$kind")") over"
        row "(11) exec → COMMAND started, \`tessary -- COMMAND\`, $label" \
            "$(ms_spread "command_new:$kind"), $(fmt "%+.1f ms" "$(median "command_over_new:$kind")") over COMMAND alone$before" \
            "COMMAND alone: $(ms_spread command_alone)" "$(median "command_ratio_new:$kind")" \
            "≤ COMMAND + 20 ms + the picture step" "—"
    done
    note "(11) $n rounds, every side once a round in rotated order; the ratio is the median of each round's own ratio, and \"over\" the median of each round's difference. COMMAND is a small helper that writes down the monotonic clock as its first act; the time runs from just before the fork (of tessary, or of COMMAND alone) to that stamp. Tessary runs with TESSARY_START_IN=C:\\TESSARY on drive C holding the demo's SUNRISE.BMP (126 KiB) and NumMidis=0, on Xvfb, and is ended with SIGTERM once COMMAND has run.$([ -z "${TESSARY_BENCH_BASELINE:-}" ] || echo " \"Before\" is the baseline build ($TESSARY_BENCH_BASELINE) in the same rounds.")"
    figure_done "(11)" "$start"
}

# ---------------------------------------------------------------- (12) holders
# The look for other programs holding drive C's image, on the run's path,
# with the machine's own open files and with 20,000 more held open by other
# processes; beside the look through every process's files in /proc, which
# is what it did before it asked the kernel (and still does where the kernel
# cannot answer).
# As ms_spread, to the hundredth of a millisecond.
ms2_spread() {
    awk -v m="$(median "$1")" -v a="$(quantile "$1" 0.25)" -v b="$(quantile "$1" 0.75)" \
        'BEGIN { printf "%.2f ms (%.2f–%.2f)", m, a, b }'
}
figure12() {
    local start dir=$work/fig12 out=$work/out i side load kind h
    start=$(date +%s)
    load=$(cut -d ' ' -f 1 /proc/loadavg)
    log "(12) the look for the image's holders"
    mkdir -p "$dir"
    local image=$dir/win95.img
    truncate -s 64M "$image"
    mkfs.fat -F 32 "$image" >/dev/null
    MTOOLS_SKIP_CHECK=1 mcopy -i "$image" "$picture" ::LOGO.SYS
    local held=$((tiny ? 2000 : 20000)) per=5000 holders=() count
    # Starts the processes that hold the files open, and waits until they do.
    start_holders() {
        [ "${#holders[@]}" -eq 0 ] || return 0
        rm -f "$dir"/ready*
        for ((h = 0; h * per < held; h++)); do
            count=$((held - h * per < per ? held - h * per : per))
            mkdir -p "$dir/held$h"
            "$helpers/bench_holder_check" --hold "$dir/held$h" "$count" "$dir/ready$h" \
                2>>"$logs/helpers.log" &
            background_pids+=($!)
            holders+=($!)
        done
        for ((h = 0; h < ${#holders[@]}; h++)); do
            count=0
            while [ ! -f "$dir/ready$h" ] && [ "$count" -lt 600 ]; do
                sleep 0.1
                count=$((count + 1))
            done
            [ -f "$dir/ready$h" ] || die "(12) a holder of open files did not start"
        done
    }
    stop_holders() {
        [ "${#holders[@]}" -gt 0 ] || return 0
        kill "${holders[@]}" 2>/dev/null || true
        wait "${holders[@]}" 2>/dev/null || true
        holders=()
    }
    # A run costs milliseconds: more of them steady the medians. The two
    # loads alternate round by round, the holders started and ended between.
    local n=$((tiny ? runs : 6 * runs))
    for ((i = -1; i < n; i++)); do
        for kind in $(order $((i + 1)) machine busy); do
            if [ "$kind" = busy ]; then start_holders; else stop_holders; fi
            for side in $(order $((i + 1)) lease scan); do
                case $side in
                    lease) helper "$out" "$helpers/bench_holder_check" "$image" ;;
                    scan) helper "$out" "$helpers/bench_holder_check" "$image" --not-alone ;;
                esac
                [ "$i" -lt 0 ] || record "holders_${side}_$kind" "$(get create_ms "$out")"
            done
            [ "$i" -lt 0 ] || record "holders_files_$kind" "$(get open_files "$out")"
        done
    done
    stop_holders
    local machine_files busy_files
    machine_files=$(median holders_files_machine)
    busy_files=$(median holders_files_busy)
    row "(12) look for the image's holders, the run's path, $(group "$(fmt "%.0f" "$machine_files")") files open on the machine: ours (the kernel asked first) vs the look through /proc alone" \
        "$(ms2_spread holders_lease_machine)" "$(ms2_spread holders_scan_machine)" \
        "$(ratio "$(median holders_lease_machine)" "$(median holders_scan_machine)")" "—" "—"
    row "(12) the same with $(group "$held") more files held open by other processes ($(group "$(fmt "%.0f" "$busy_files")") open)" \
        "$(ms2_spread holders_lease_busy)" "$(ms2_spread holders_scan_busy)" \
        "$(ratio "$(median holders_lease_busy)" "$(median holders_scan_busy)")" \
        "ours within 1 ms of ours with the machine's own files (no growth)" \
        "$(awk -v a="$(median holders_lease_busy)" -v b="$(median holders_lease_machine)" \
            'BEGIN { print (a <= b + 1) ? "yes" : "**no**" }')"
    note "(12) Median of $n runs per side and load, the sides interleaved and the loads alternating round by round (the holders of the files started and ended between); load average (1 min) $load at the figure's start. Each run is a process that maps drive C to a raw FAT32 image (64 MiB) holding a LOGO.SYS, reads the drive as a run does, then times the creation of the boot screen's stream on C:\\LOGO.SYS and its release without a write: the turn, the claim's locks, the look for other holders, the image opened for writing and the entry's checks. Ours: the look asks the kernel for a write lease first, granted only while nobody else has the image open, and looks through /proc only when it is refused. Peer: the same with one more opening of the image kept by the process, so that the lease is refused and every process's open files in /proc are looked through, as every look did before (its figure includes the refused lease, a few microseconds). Open files: /proc/sys/fs/file-nr. The $(group "$held") more files are held by helper processes of at most 5,000 each."
    figure_done "(12)" "$start"
}

for figure in 1 2 3 4 5 6 7 8 9 10 11 12; do
    if [ -z "$only" ] || [[ " $only " == *" $figure "* ]]; then
        "figure$figure"
    fi
done

# ---------------------------------------------------------------- table
load_end=$(cut -d ' ' -f 1 /proc/loadavg)
elapsed=$(($(date +%s) - suite_start))
mode="full: the median of $runs runs per figure or more, as each figure's note says"
[ "$tiny" = 0 ] || mode="tiny: smallest sizes, one run each — a smoke test, not a measurement"
{
    echo "# Tessary benchmarks"
    echo
    echo "Generated by \`bench/run.sh\` ($mode) on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, $build_type build; the run took $((elapsed / 60)) min $((elapsed % 60)) s."
    echo
    echo "Machine: $cpu_model, $(nproc) cores, $memory memory, $(uname -sr), work folder on $fs_type. Load average (1 min) at start / end: $load_start / $load_end (well above 0: other work shared the cores, and the timings are noisier for it). Starting a small program (\`true\`) takes $(ms "$(median spawn)") here."
    [ -z "${TESSARY_BENCH_NOTE:-}" ] || { echo; echo "Note: $TESSARY_BENCH_NOTE"; }
    echo
    echo "Tools: $tool_versions."
    echo
    echo "Times are medians of the runs each note gives, with the interquartile range (the middle half of the runs) in brackets."
    echo
    echo "| figure | ours | peer | ratio | goal | met? |"
    echo "|---|---|---|---|---|---|"
    cat "$rows"
    echo
    echo "Ratio is ours / peer (lower is better). How each figure is measured:"
    echo
    cat "$notes"
    echo "- Time per figure: ${timings[*]}."
} >"$work/table.md"
mkdir -p "$(dirname "$output")"
cp "$work/table.md" "$output"
cat "$work/table.md"
log "table written to $output"
