#!/bin/bash
# The encoder levers of the share's sender measured side by side with gst-launch, on two cores
# (taskset -c 0,1) with two busy loops beside the encoder, as in the share benchmark's loaded runs.
# The source is a screen-like clip at the preset's size (screen_clip.cpp), read from files and paced
# to real time; a leaky two-frame queue stands before the encoder as the sender's appsrc does, so an
# encoder that falls behind loses frames. Prints, per preset and lever: frames encoded of those
# offered, frames/s, kbit/s, the pipeline's CPU in cores and CPU ms per encoded frame. The pipeline
# with `identity` in place of an encoder is the harness's own cost (file reads, start-up).
#
#   tools/share_bench/levers/encoder_levers.sh [SECONDS] [CORES]     (defaults 10, 0,1)
set -eu
seconds=${1:-10}
cores=${2:-0,1}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
loops=()
trap 'kill "${loops[@]}" 2>/dev/null; rm -rf "$work"' EXIT
g++ -O2 -o "$work/screen_clip" "$here/screen_clip.cpp"

clip() { # W H: 120 moving frames m000.. and one still frame s000
    local dir=$work/clip-$1 size=$(($1 * $2 * 3 / 2))
    [ -d "$dir" ] && return
    mkdir -p "$dir"
    "$work/screen_clip" "$1" "$2" 120 0 | split -a 3 -d -b "$size" - "$dir/m"
    "$work/screen_clip" "$1" "$2" 1 1 >"$dir/s000"
}

run() { # NAME W H FPS STILL ENCODER...
    local name=$1 w=$2 h=$3 fps=$4 still=$5
    shift 5
    local frames=$((fps * seconds)) location=$work/clip-$w/m%03d
    [ "$still" = 1 ] && location=$work/clip-$w/s%03d
    taskset -c "$cores" sh -c 'while :; do :; done' & local b1=$!
    taskset -c "$cores" sh -c 'while :; do :; done' & local b2=$!
    loops=("$b1" "$b2")
    sleep 0.2
    /usr/bin/time -f "%U %S %e" -o "$work/time" taskset -c "$cores" gst-launch-1.0 -v \
        multifilesrc location="$location" loop=true num-buffers="$frames" \
        ! rawvideoparse width="$w" height="$h" format=i420 framerate="$fps/1" ! clocksync \
        ! queue leaky=downstream max-size-buffers=2 ! "$@" ! identity silent=false ! fakesink 2>/dev/null \
        | grep -o 'chain.*([0-9]* bytes' | grep -o '([0-9]* bytes' | tr -d '(' >"$work/sizes" || true
    kill "$b1" "$b2"
    wait "$b1" "$b2" 2>/dev/null || true
    read -r user sys wall <"$work/time"
    awk -v u="$user" -v s="$sys" -v e="$wall" -v n="$frames" -v name="$name" \
        '{c++; b+=$1} END {printf "%-34s %4d/%-4d frames %5.1f fps %6.0f kbit/s %5.2f cores %6.1f ms/frame\n",
             name, c, n, c/e, b*8/e/1000, (u+s)/e, (u+s)*1000/(c>0?c:1)}' "$work/sizes"
}

for preset in "economy 960 540 15 1200000" "balanced 1280 720 30 3000000" "detail 1920 1080 30 6000000"; do
    set -- $preset
    name=$1 w=$2 h=$3 fps=$4 cap=$5
    clip "$w" "$h"
    vp8="vp8enc end-usage=cbr deadline=1 lag-in-frames=0 keyframe-max-dist=3000 static-threshold=1000 target-bitrate=$cap"
    h264="openh264enc usage-type=screen rate-control=bitrate complexity=low gop-size=3000 bitrate=$cap"
    run "$name harness alone" "$w" "$h" "$fps" 0 identity
    run "$name vp8 cpu-used 8, 4 threads (before)" "$w" "$h" "$fps" 0 $vp8 cpu-used=8 threads=4
    run "$name vp8 2 threads, 4 partitions" "$w" "$h" "$fps" 0 $vp8 cpu-used=8 threads=2 token-partitions=2
    run "$name vp8 1 thread (after)" "$w" "$h" "$fps" 0 $vp8 cpu-used=8 threads=1
    run "$name vp8 1 thread, cpu-used 16" "$w" "$h" "$fps" 0 $vp8 cpu-used=16 threads=1
    run "$name vp8 1 thread, error resilient" "$w" "$h" "$fps" 0 $vp8 cpu-used=8 threads=1 error-resilient=default
    run "$name vp8 1 thread, rtc buffers" "$w" "$h" "$fps" 0 $vp8 cpu-used=8 threads=1 undershoot=95 \
        buffer-size=1000 buffer-initial-size=500 buffer-optimal-size=600
    run "$name openh264 1 thread" "$w" "$h" "$fps" 0 $h264 multi-thread=1
    run "$name openh264 2 threads" "$w" "$h" "$fps" 0 $h264 multi-thread=2
    run "$name still, vp8 4 threads (before)" "$w" "$h" "$fps" 1 $vp8 cpu-used=8 threads=4
    run "$name still, vp8 1 thread, every frame" "$w" "$h" "$fps" 1 $vp8 cpu-used=8 threads=1
    run "$name still, harness alone at 10/s" "$w" "$h" 10 1 identity
    run "$name still, vp8 1 thread, 10/s (after)" "$w" "$h" 10 1 $vp8 cpu-used=8 threads=1
    run "$name still, openh264 1 thread" "$w" "$h" "$fps" 1 $h264 multi-thread=1
done
