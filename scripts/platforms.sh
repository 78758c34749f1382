#!/usr/bin/env bash
# The platforms this machine cannot be, checked from it. The kernels, with
# the project's flags and warnings as errors (CMake's nimbra_flags, through
# scripts/tools.sh), are built as tools/kernel_check.cpp (no Python) for:
#   windows  x86-64 Windows with MinGW-w64, run under Wine;
#   arm64    Linux aarch64 with Debian's cross compiler, run under qemu-user,
#            with its NEON candidates against the portable code bit for bit
#            and timed beside it; then both modules, cross-built for a Debian
#            13 arm64 root's Python 3.13, pass the numerics and candidates
#            tests in that root (Gaussian renders against the platform's own
#            erff);
#   macos    macOS arm64 and x86-64 with Zig's toolchain (clang, libc++ and
#            the Darwin headers, from PyPI): compiled and linked only.
# Each run must give renders identical for every thread count and every run
# equal to its repeat; its lines are then compared with the same program
# built here, where the platform's libm agrees with this one's (the
# program's probes of exp and erff say whether it does). The Windows lane
# also checks both binding files against CPython's own Windows headers.
# Debian's packages and the Zig toolchain are installed once when missing;
# Wine's prefix, the arm64 root and the CPython source are kept in the cache. Lanes can be
# named as arguments (all three by default).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/lanes.sh
lanes=("$@")
[ "${#lanes[@]}" -gt 0 ] || lanes=(windows arm64 macos)

out="$root/build/platforms"
mkdir -p "$out"
python="$root/.venv/bin/python"
# The flags of a build CMake does not drive, as CMake gives them
# (cmake/flags.cmake): for COMPILER (GNU or Clang) and PROCESSOR.
flags_for() {
    "$root/.venv/bin/cmake" -DCOMPILER="$1" -DPROCESSOR="$2" -DWERROR=ON -P cmake/flags.cmake 2>&1
}
# toolchain NAME SYSTEM PROCESSOR COMPILER [LINKER_FLAGS]: a CMake toolchain
# file for building the tools for another platform; prints its path.
toolchain() {
    printf 'set(CMAKE_SYSTEM_NAME %s)\nset(CMAKE_SYSTEM_PROCESSOR %s)\nset(CMAKE_CXX_COMPILER %s)\nset(CMAKE_EXE_LINKER_FLAGS_INIT "%s")\n' \
        "$2" "$3" "$4" "${5:-}" >"$out/$1.cmake"
    echo "$out/$1.cmake"
}

# The reference: the same program built and run here.
bash scripts/tools.sh "$out/native" kernel_check
"$out/native/kernel_check" >"$out/linux-x86_64.txt"

# compare NAME FILE: the lines of FILE against this machine's.
compare() {
    "$python" - "$1" "$2" "$out/linux-x86_64.txt" <<'PY'
import sys
name, theirs, ours = sys.argv[1], *(dict(l.rsplit(" ", 1) for l in open(p).read().splitlines()
                                         if not l.startswith("vector")) for p in sys.argv[2:])
uses = {"drift": "probe exp", "render-gaussian": "probe erff"}
same = compared = 0
skipped = set()
for line, h in ours.items():
    if line.startswith("probe"):
        continue
    probe = next((p for w, p in uses.items() if line.startswith(w)), None)
    if probe and theirs[probe] != ours[probe]:
        skipped.add(line.split(" ")[0])
        continue
    compared += 1
    if theirs.get(line) != h:
        print(f"{name}: {line} differs from Linux x86-64 although the libm it uses agrees")
    else:
        same += 1
print(f"{name}: {same} of {compared} runs equal to Linux x86-64 bit for bit", end="")
if skipped:
    print(f"; not compared, as the platform's libm differs: {', '.join(sorted(skipped))}", end="")
print()
sys.exit(same != compared)
PY
}

for lane in "${lanes[@]}"; do
    case "$lane" in
    windows)
        lane_apt g++-mingw-w64-x86-64-posix wine wine64
        echo "== Windows x86-64 (MinGW-w64, run under Wine)" >&2
        bash scripts/tools.sh "$out/windows" kernel_check \
            -DCMAKE_TOOLCHAIN_FILE="$(toolchain mingw Windows x86_64 x86_64-w64-mingw32-g++-posix -static)"
        export WINEPREFIX="$nimbra_cache/wine" WINEDEBUG=-all
        wine "$out/windows/kernel_check.exe" 2>/dev/null | tr -d '\r' >"$out/windows-x86_64.txt"
        head -1 "$out/windows-x86_64.txt" >&2
        compare windows "$out/windows-x86_64.txt"
        # The binding files, against CPython's Windows headers (its PC/pyconfig.h,
        # as a free-threaded-capable build would not define Py_GIL_DISABLED).
        headers="$nimbra_cache/cpython-windows-headers"
        if [ ! -f "$headers/pyconfig.h" ]; then
            tarball="$(lane_cpython_source)"
            rm -rf "$headers" && mkdir -p "$headers"
            tar -xf "$tarball" -C "$headers" --strip-components=1 --wildcards '*/Include' '*/PC/pyconfig.h.in'
            sed 's/{PY_NO_GIL}//' "$headers/PC/pyconfig.h.in" >"$headers/pyconfig.h"
        fi
        pybind11="$("$python" -m pybind11 --includes | tr ' ' '\n' | grep pybind11 | sed 's/^-I//')"
        # Checked, not compiled: what is in question is the headers, and the
        # kernels' code is compiled for Windows above (a seventh of the time).
        mapfile -t flags < <(flags_for GNU x86_64)
        for module in drift/drift_module.cpp render/render_module.cpp; do
            x86_64-w64-mingw32-g++-posix "${flags[@]}" -DMS_WIN64 -DNIMBRA_VERSION='"0"' \
                -isystem "$headers/Include" -isystem "$headers" -isystem "$pybind11" -fsyntax-only "$module"
        done
        echo "windows: both binding files check against CPython 3.13's Windows headers (-fsyntax-only)" >&2
        ;;
    arm64)
        lane_apt g++-aarch64-linux-gnu qemu-user-static binfmt-support mmdebstrap arch-test debian-archive-keyring
        echo "== Linux aarch64 (cross-built, run under qemu-user)" >&2
        arm_tools="$(toolchain aarch64-static Linux aarch64 aarch64-linux-gnu-g++ -static)"
        bash scripts/tools.sh "$out/arm64-tools" "kernel_check time_candidates" -DCMAKE_TOOLCHAIN_FILE="$arm_tools"
        qemu-aarch64-static "$out/arm64-tools/kernel_check" >"$out/linux-aarch64.txt"
        head -1 "$out/linux-aarch64.txt" >&2
        compare arm64 "$out/linux-aarch64.txt"
        # The NEON candidates against the portable code, bit for bit (every
        # line, the Gaussian renders too: the same libm), and timed beside it.
        # the same program held to the portable code (the scalar entry of every table)
        NIMBRA_VECTOR=scalar qemu-aarch64-static "$out/arm64-tools/kernel_check" >"$out/linux-aarch64-portable.txt"
        if ! diff <(grep -v '^vector' "$out/linux-aarch64.txt") <(grep -v '^vector' "$out/linux-aarch64-portable.txt") >&2; then
            echo "arm64: the NEON candidates differ from the portable code" >&2
            exit 1
        fi
        echo "arm64: $(grep -vc '^vector' "$out/linux-aarch64.txt") runs with the NEON candidates equal to the portable code bit for bit" >&2
        qemu-aarch64-static "$out/arm64-tools/time_candidates" | sed 's/^/arm64 (qemu, a rough guide): /' >&2

        # The modules themselves, cross-built for the Python 3.13 of a Debian 13
        # arm64 root (made once, with Debian's NumPy, pytest and hypothesis),
        # and the numerics tests run in that root. The kernel runs foreign
        # programs through qemu (binfmt_misc), enabled here for the lane only
        # when it was not already.
        if [ "$(id -u)" != 0 ]; then
            echo "arm64: running the modules in the arm64 root needs root (binfmt_misc, chroot)" >&2
            exit 1
        fi
        if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
            [ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
            update-binfmts --enable qemu-aarch64
            trap 'update-binfmts --disable qemu-aarch64 || true' EXIT
        fi
        arm_root="$nimbra_cache/arm64-root"
        if [ ! -x "$arm_root/usr/bin/python3.13" ]; then
            echo "Making a Debian 13 arm64 root with Python 3.13, NumPy, pytest and hypothesis (once) ..." >&2
            rm -rf "$arm_root" "$arm_root.new"
            mmdebstrap -q --arch=arm64 --variant=apt --aptopt='Acquire::Check-Valid-Until "false"' \
                --aptopt='Acquire::Check-Date "false"' \
                --include=python3,python3-dev,python3-numpy,python3-pytest,python3-hypothesis \
                trixie "$arm_root.new" "$(lane_mirror)"
            mv "$arm_root.new" "$arm_root"
        fi
        arm_modules="$(toolchain aarch64 Linux aarch64 aarch64-linux-gnu-g++)"
        # pybind11's and FindPython's look at the interpreter run it directly: qemu finds its loader in the root.
        export QEMU_LD_PREFIX="$arm_root"
        cmake -S . -B "$out/arm64-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$arm_modules" \
            -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-aarch64-static;-L;$arm_root" \
            -DPython_EXECUTABLE="$arm_root/usr/bin/python3.13" -DPython_INCLUDE_DIR="$arm_root/usr/include/python3.13" \
            -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" -DNIMBRA_WERROR=ON \
            -DCMAKE_CXX_FLAGS="-idirafter $arm_root/usr/include" >/dev/null
        cmake --build "$out/arm64-build" >/dev/null
        unset QEMU_LD_PREFIX
        rm -rf "$arm_root/nimbra"
        mkdir -p "$arm_root/nimbra/site"
        cp "$out"/arm64-build/*.so "$arm_root/nimbra/site/"
        mkdir -p "$arm_root/nimbra/common"
        cp -R tests pyproject.toml "$arm_root/nimbra/"
        cp common/instruction_sets.hpp "$arm_root/nimbra/common/"
        chroot "$arm_root" env PYTHONPATH=/nimbra/site python3 -c \
            'import sys, numpy, pytest, hypothesis, _drift; print("arm64: Python", sys.version.split()[0], "NumPy", numpy.__version__, "pytest", pytest.__version__, "hypothesis", hypothesis.__version__, _drift.__vector__)' >&2
        # In two halves at once, as emulated each runs on one core: the runs of
        # hundreds of threads take most of the time.
        heavy="few_pairs_among_many_segments and (overlap_per_segment or 300)"
        numerics=(/nimbra/tests/test_drift_numerics.py /nimbra/tests/test_render_numerics.py
            /nimbra/tests/test_vector_candidates.py)
        pids=()
        for half in "$heavy" "not ($heavy)"; do
            chroot "$arm_root" env PYTHONPATH=/nimbra/site python3 -m pytest -p no:cacheprovider -q \
                -c /nimbra/pyproject.toml --rootdir /nimbra -k "$half" "${numerics[@]}" \
                >"$out/arm64-numerics-${#pids[@]}.txt" 2>&1 &
            pids+=($!)
        done
        for k in 0 1; do
            status=0
            wait "${pids[$k]}" || status=$?
            [ "$status" = 0 ] || cat "$out/arm64-numerics-$k.txt" >&2
            echo "arm64: numerics tests, half $((k + 1)) of 2: $(tail -1 "$out/arm64-numerics-$k.txt")" >&2
            [ "$status" = 0 ]
        done
        ;;
    macos)
        echo "== macOS arm64 and x86-64 (Zig's toolchain: compiled and linked, not run)" >&2
        "$python" -m pip install -q --disable-pip-version-check -c constraints.txt ziglang
        # Zig's toolchain under CMake fails CMake's own checks for a Darwin
        # target, so it gets CMake's flags for Clang on that processor.
        for target in aarch64-macos x86_64-macos; do
            mapfile -t flags < <(flags_for Clang "${target%%-*}")
            # Zig spells the x86-64 levels with underscores
            "$python" -m ziglang c++ -target "$target" "${flags[@]/#-march=x86-64-v2/-march=x86_64_v2}" \
                tools/kernel_check.cpp -o "$out/kernel_check-$target"
            file -b "$out/kernel_check-$target" | cut -d, -f1 | sed "s/^/macos: $target: /" >&2
        done
        ;;
    *)
        echo "unknown lane $lane: windows, arm64 or macos" >&2
        exit 2
        ;;
    esac
done
