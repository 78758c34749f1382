"""Nothing a caller does takes the interpreter down: inputs rewritten during a
call, memory limits, fork() during a call, floating-point traps, absurd
thread counts, and Ctrl-C in the middle of a long call. Each case that could
crash, abort or hang the process runs in a subprocess of its own."""

import os
import subprocess
import sys
import textwrap

import _drift
import _render
import numpy as np
import pytest
from drift_reference import cost_and_gradient as reference_cost

SANITIZED = bool(os.environ.get("NIMBRA_SANITIZED"))


def run(code, timeout=120, env=None):
    """Runs `code` in a fresh interpreter (with `env` added to the
    environment); returns its standard output, after checking that it exited
    normally."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=None if env is None else {**os.environ, **env},
    )
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


LIMIT_ADDRESS_SPACE = """
import resource
def limit_address_space(extra_bytes):
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            size = int(line.split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + extra_bytes, resource.RLIM_INFINITY))
"""


# What a call takes beyond what was resident before it: the peak starts
# again from here (clear_refs), less what the call returns.
EXTRA_PEAK = r"""
import re
from pathlib import Path
def _status(field):
    return int(re.search(field + r":\s*(\d+)", open("/proc/self/status").read()).group(1)) * 1024
def extra_peak(call):
    Path("/proc/self/clear_refs").write_text("5")
    before = _status("VmRSS")
    result = call()
    arrays = [a for a in (result if isinstance(result, tuple) else (result,)) if hasattr(a, "nbytes")]
    return result, _status("VmHWM") - before - sum(a.nbytes for a in arrays)
"""


@pytest.mark.parametrize("function", ["cost_and_gradient", "overlap_per_segment"])
def test_indices_rewritten_during_a_call(function):
    # Regression: another thread wrote out-of-range values into idx_i during a
    # two-thread call; the block check read them good, the gather read them
    # bad, and the process died of a segmentation fault within a second.
    out = run(f"""
        import threading
        import numpy as np
        import _drift
        rng = np.random.default_rng(0)
        n = 50_000
        coords = rng.normal(0, 20, (n, 3))
        times = np.arange(n) % 50
        mu = np.zeros((50, 3))
        idx_i = rng.integers(0, n, 4_000_000)
        idx_j = rng.integers(0, n, 4_000_000)
        good = idx_i.copy()
        stop = threading.Event()
        def scribble():
            while not stop.is_set():
                idx_i[::101] = n + 3
                idx_i[::97] = -(2**40)
                idx_i[:] = good
        thread = threading.Thread(target=scribble)
        thread.start()
        seen = set()
        for _ in range(40):
            try:
                _drift.{function}(coords, times, idx_i, idx_j, mu, 1.0, 2.0, n_threads=2)
                seen.add("result")
            except ValueError as error:
                seen.add(str(error))
        stop.set()
        thread.join()
        print(sorted(seen))
    """)
    assert set(eval(out)) <= {"result", "idx_i and idx_j must lie in [0, n)"}


def seen_while_rewritten(setup, scribble, call, check):
    """Runs `call` 30 times (k = 0 .. 29) in a fresh interpreter while another
    thread runs `scribble` again and again; returns the values of `check`
    seen, sorted, as printed."""
    return run(
        "import threading\nimport numpy as np\nimport _render\nrng = np.random.default_rng(0)\n"
        + textwrap.dedent(setup)
        + "stop = threading.Event()\ndef scribble():\n    while not stop.is_set():\n"
        + textwrap.indent(textwrap.dedent(scribble), " " * 8)
        + "thread = threading.Thread(target=scribble)\nthread.start()\nseen = set()\nfor k in range(30):\n"
        + textwrap.indent(textwrap.dedent(call), " " * 4)
        + f"    seen.add({check})\nstop.set()\nthread.join()\nprint(sorted(seen))\n"
    ).strip()


@pytest.mark.parametrize("with_color", [False, True], ids=["weight", "color"])
def test_positions_rewritten_during_a_tiled_render(with_color):
    # The tile-by-tile point pass finds each point's tile as it writes the
    # point into that tile's list: another thread moving points meanwhile (all
    # into one tile, out of the image, into the last tile) must never make a
    # list outgrow its pool or have a tile read entries never written (with
    # colour, those name the points whose colours the tile reads).
    seen = seen_while_rewritten(
        f"""
        n = 1_000_000
        x = rng.uniform(0, 2048, n).astype(np.float32)
        y = rng.uniform(0, 2048, n).astype(np.float32)
        weight = rng.uniform(0, 1, n).astype(np.float32)
        color = rng.uniform(0, 1, (n, 3)).astype(np.float32) if {with_color} else []
        good_x, good_y = x.copy(), y.copy()
        """,
        """
        y[::7] = 5.0        # all into one tile
        x[::11] = np.nan    # out of the image
        y[::13] = 2047.5    # into the last tile
        x[:] = good_x
        y[:] = good_y
        """,
        """
        image, cimage, count = _render.render(x, y, [], [], weight, color, 0.0, 0.0, 1.0, 2048, 2048, False,
                                              n_threads=1 + k % 2)
        finite = bool(np.isfinite(image).all()) and (cimage is None or bool(np.isfinite(cimage).all()))
        """,
        "0 <= count <= n and finite",
    )
    assert seen == "[True]"


def test_positions_and_widths_rewritten_during_a_banded_gaussian_render():
    # Each band's Gaussians are counted, then copied into the band's bucket:
    # another thread moving them and changing their widths meanwhile (all
    # into one row, out of the image, too wide for any band) must never make
    # a copy land outside its bucket or a band read a copy never written.
    seen = seen_while_rewritten(
        """
        n = 300_000
        x = rng.uniform(0, 512, n).astype(np.float32)
        y = rng.uniform(0, 512, n).astype(np.float32)
        s = rng.uniform(0.5, 2.0, n).astype(np.float32)
        good_y, good_s = y.copy(), s.copy()
        """,
        """
        y[::7] = 5.0        # all into one band
        y[::11] = np.nan    # out of the image
        s[::5001] = 400.0   # across every band (a few: each such window covers the image)
        y[:] = good_y
        s[:] = good_s
        """,
        "image, _, count = _render.render(x, y, s, s, 1.0, [], 0.0, 0.0, 1.0, 512, 512, True, n_threads=2 + k % 7)\n",
        "0 <= count <= n and bool(np.isfinite(image).all())",
    )
    assert seen == "[True]"


TRAPS = """
import ctypes, hashlib
import numpy as np
libm = ctypes.CDLL("libm.so.6")
FE_INVALID, FE_DIVBYZERO, FE_OVERFLOW = 1, 4, 8     # x86-64
if TRAPS:
    libm.feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW)
import _drift, _render                               # the self-checks run here
coords = np.array([[0.0, 0.0, 0.0], [1e200, 0.0, 0.0], [1.0, 2.0, 3.0], [5.0, 1.0, 0.5], [1e150, 2.0, 0.0]])
times = np.array([0, 1, 1, 2, 0])
idx_i = np.array([0, 0, 2, 3, 4, 1, 2])
idx_j = np.array([1, 2, 3, 0, 0, 4, 2])
mu = np.array([[0.0, 0.0, 0.0], [0.5, -0.5, 0.0], [1.0, 1.0, 1.0]])
out = []
for k in (1, 2):
    cost, grad = _drift.cost_and_gradient(coords, times, idx_i, idx_j, mu, 1.0, 2.0, 0.0, k)
    out += [cost, grad.tobytes().hex()]
    cost, grad = _drift.cost_and_gradient(coords, times, idx_i, idx_j, mu, 1.0, 2.0, 3.0, k)
    out += [cost, grad.tobytes().hex()]
    out += [a.tobytes().hex() for a in _drift.overlap_per_segment(coords, times, idx_i, idx_j, mu, 1.0, 2.0, k)]
# a cutoff that drops every other pair, block after block, so that blocks
# are read without a branch on each pair's fate; one pair past the cutoff
# would overflow if its (-q) * a were formed
far = np.array([[0.0, 0.0, 0.0], [0.01, 0.0, 0.0], [100.0, 0.0, 0.0], [3e153, 3e153, 3e153]])
fi = np.zeros(256, np.int64); fj = np.where(np.arange(256) % 2 == 0, 1, 2); fj[200] = 3
for k in (1, 2):
    cost, grad = _drift.cost_and_gradient(far, np.zeros(4, np.int64), fi, fj, mu[:1], 0.1, 1.0, 3.0, k)
    out += [cost, grad.tobytes().hex()]
# a table made in parts by several threads, the huge position in the last
big = np.zeros((300_000, 3)); big[-1, 0] = 1e200
pairs = np.arange(0, 300_000, 2); pairs[7] = 299_999
for k in (2, 3):
    cost, grad = _drift.cost_and_gradient(big, np.zeros(300_000, np.int64), pairs, pairs[::-1].copy(), mu[:1],
                                          1.0, 2.0, 0.0, k)
    out += [cost, grad.tobytes().hex()]
x = np.array([1.5, 3.2, 7.9, 2.0, np.nan, np.inf, 5.5, 1e30, -3.0], np.float32)
y = np.array([2.5, 7.7, 0.1, 6.0, 1.0, 2.0, np.nan, 3.0, 4.0], np.float32)
s = np.array([0.7, 1.3, 0.2, 0.0, 1.0, 1.0, 1.0, 1.0, np.nan], np.float32)
for gaussian in (True, False):
    for k in (1, 2):
        image, color, count = _render.render(x, y, s, s, 1.0, np.ones((9, 3)), 0.0, 0.0, 1.0, 10, 10, gaussian,
                                             n_threads=k)
        out += [image.tobytes().hex(), color.tobytes().hex(), count]
# a Gaussian of infinite weight, and one of an infinite colour, their
# windows' kernel values all above 0: the lanes beside a narrow window must
# not form inf * 0
image, _, _ = _render.render([5.5], [5.5], [1.0], [1.0], [np.inf], [], 0.0, 0.0, 1.0, 10, 10, True)
out += [image.tobytes().hex()]
image, color, _ = _render.render([5.5], [5.5], [1.0], [1.0], [1.0], [[np.inf, 1.0, 0.5]], 0.0, 0.0, 1.0, 10, 10, True)
out += [image.tobytes().hex(), color.tobytes().hex()]
# points tile by tile (an image past the caches), the tile finders' lanes
# meeting NaN, infinities, huge and tiny positions
rng = np.random.default_rng(1)
px = rng.uniform(-10, 2100, 1_100_003).astype(np.float32); py = rng.uniform(-10, 2100, px.size).astype(np.float32)
px[::17] = np.nan; py[::19] = np.inf; px[::23] = -np.inf; py[::29] = 3e38; px[::31] = -3e38; px[::37] = 1e-45
for k in (1, 2):
    image, _, count = _render.render(px, py, [], [], 1.0, [], 0.5, -0.25, 0.9, 2048, 2048, False, n_threads=k)
    out += [hashlib.sha256(image.tobytes()).hexdigest(), count]
print(out)
"""


@pytest.mark.skipif(
    not sys.platform.startswith("linux") or os.uname().machine != "x86_64",
    reason="feenableexcept and the flag values of x86-64 Linux",
)
def test_floating_point_traps_are_never_raised_by_vector_code():
    # Regression: with traps enabled, a pair 1e200 apart and a Gaussian render
    # of a few points died of SIGFPE: vector lanes evaluated branches (and
    # padding) that the scalar routines never do. So did the self-checks.
    assert run("TRAPS = True\n" + TRAPS) == run("TRAPS = False\n" + TRAPS)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own allocator is not safe to fork with threads running")
@pytest.mark.parametrize("module", ["render", "drift"])
def test_fork_during_the_first_call(module):
    # Regression: the vector maths checked itself during the first call, under
    # a lock; a fork() at that moment left the lock held in the child, whose
    # first call hung for ever (8 of 200 children).
    call = {
        "render": "_render.render(x, x, 1.0, 1.0, 1.0, [], 0.0, 0.0, 1.0, 64, 64, True, n_threads=2)",
        "drift": "_drift.cost_and_gradient(c, t, i, i[::-1].copy(), mu, 1.0, 2.0, 0.0, 2)",
    }[module]
    trial = f"""
        import os, random, threading, time, warnings
        import numpy as np
        import _drift, _render
        warnings.simplefilter("ignore", DeprecationWarning)    # fork() with threads, on purpose
        x = np.random.default_rng(0).uniform(0, 64, 20_000).astype(np.float32)
        c = np.random.default_rng(0).normal(0, 5, (20_000, 3)); t = np.arange(20_000) % 7
        i = np.arange(20_000); mu = np.zeros((7, 3))
        first = threading.Thread(target=lambda: {call})
        first.start()
        time.sleep(random.uniform(0, 0.002))
        pid = os.fork()
        if pid == 0:
            {call}
            os._exit(0)
        first.join()
        for _ in range(1000):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print("ok" if status == 0 else "failed")
                break
            time.sleep(0.01)
        else:
            os.kill(pid, 9)
            print("hung")
    """
    outcomes = [run(trial).strip() for _ in range(12)]
    assert outcomes == ["ok"] * 12


def test_no_pairs_need_no_slots():
    # Regression: P = 0 with n_threads = 2**31 - 1 made 2**31 - 1 slots of a
    # (200, 3) gradient (17 GB of address space, or MemoryError).
    out = run(
        LIMIT_ADDRESS_SPACE
        + """
        import numpy as np
        import _drift
        limit_address_space(256 << 20)
        none = np.zeros(0, np.int64)
        cost, grad = _drift.cost_and_gradient(np.zeros((10, 3)), np.zeros(10, np.int64), none, none,
                                              np.zeros((200, 3)), 1.0, 2.0, 0.0, 2**31 - 1)
        stats = _drift.overlap_per_segment(np.zeros((10, 3)), np.zeros(10, np.int64), none, none,
                                           np.zeros((200, 3)), 1.0, 2.0, 2**31 - 1)
        print(cost, grad.shape, not grad.any(), [s.shape for s in stats], not any(s.any() for s in stats))
    """.replace("\n        ", "\n")
    )
    assert out.split() == ["0.0", "(200,", "3)", "True", "[(200,),", "(200,),", "(200,)]", "True"]


def test_more_chunks_than_threads_keep_their_bits(drift_case):
    # Regression: n_threads = 10**6 started one thread per chunk until the
    # system refused (RuntimeError after ~32,600). The chunks still fix the
    # bits; they now run on at most as many threads as the hardware has.
    n_pairs = len(drift_case["idx_i"])
    args = [drift_case[k] for k in ("coords", "times", "idx_i", "idx_j", "mu")]
    for k in (n_pairs // 2, n_pairs):
        assert (
            _drift.cost_and_gradient(*args, 1.0, 2.0, 0.0, k)[1].tobytes()
            == reference_cost(*args, 1.0, 2.0, 0.0, k)[1].tobytes()
        )
    rng = np.random.default_rng(3)
    x = rng.uniform(0, 3, 200).astype(np.float32)
    y = rng.uniform(0, 5000, 200).astype(np.float32)
    one = _render.render(x, y, 0.8, 0.8, 1.0, [], 0.0, 0.0, 1.0, 3, 5000, True, n_threads=1)
    many = _render.render(x, y, 0.8, 0.8, 1.0, [], 0.0, 0.0, 1.0, 3, 5000, True, n_threads=10**6)
    assert one[0].tobytes() == many[0].tobytes() and one[2] == many[2]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory needs far more address space")
@pytest.mark.parametrize(
    "call",
    [
        "_render.render(x, x, 1.0, 1.0, 1.0, [], 0.0, 0.0, 1.0, 8, 8, False)",
        "_drift.cost_and_gradient(c, t, i, i, mu, 1.0, 2.0)",
    ],
)
def test_out_of_memory_in_an_argument_is_memory_error(call):
    # Regression: a conversion that ran out of memory was cleared like a
    # refusal, and the call failed with "incompatible function arguments".
    out = run(
        LIMIT_ADDRESS_SPACE
        + f"""
import numpy as np
import _drift, _render
x = np.zeros(100_000_000)[::2]            # 50 M doubles, not contiguous
c = np.zeros((33_333_334, 3))[::2]        # the same as (n, 3) coordinates
t = np.zeros(16_666_667, np.int64); i = np.zeros(1, np.int64); mu = np.zeros((1, 3))
limit_address_space(64 << 20)
try:
    {call}
    print("no error")
except MemoryError:
    print("MemoryError")
"""
    )
    assert out.strip() == "MemoryError"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory needs far more address space")
def test_address_space_just_below_and_above_what_the_sparse_slots_map():
    # A call whose chunks of pairs each touch few of its million segments
    # (257 chunks of 244 pairs, on one thread) maps its slot and its total
    # for pages made on demand (32 MiB each): with the address space one page
    # short of what the call needs it raises MemoryError, with exactly enough
    # it gives its result, however many failed before it. (Large blocks always mapped and
    # unmapped: glibc's moving threshold would otherwise keep a failed call's
    # result array in the heap and change what the next one needs.)
    out = run(
        LIMIT_ADDRESS_SPACE
        + """
import resource
import numpy as np, _drift
rng = np.random.default_rng(0)
n = 500_000
coords = rng.normal(0, 5, (n, 3)); times = rng.integers(0, 10**6, n); mu = np.zeros((10**6, 3))
i, j = rng.integers(0, n, (2, 62_500))
call = lambda: _drift.cost_and_gradient(coords, times, i, j, mu, 1.0, 2.0, 0.0, 257)
expected = call()
def attempt(extra):
    limit_address_space(extra)
    try:
        got = call()
        return "same" if got[0] == expected[0] and got[1].tobytes() == expected[1].tobytes() else "wrong"
    except MemoryError:
        return "MemoryError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
low, high = 0, 1 << 30
assert (attempt(low), attempt(high)) == ("MemoryError", "same")
while high - low > 4096:
    middle = (low + high) // 2 // 4096 * 4096
    if attempt(middle) == "same":
        high = middle
    else:
        low = middle
print(attempt(low), attempt(high), high >= 64 << 20)  # the slot and the total, 32 MiB each
""",
        env={"MALLOC_MMAP_THRESHOLD_": "131072"},
    )
    assert out.split() == ["MemoryError", "same", "True"]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory needs far more address space")
def test_address_space_exhausted_during_a_call():
    # Regression: with no address space left, a worker's first throw (a bad
    # index) or allocation (Gaussian scratch) aborted the process with
    # "cannot allocate memory for thread-local data".
    out = run(
        LIMIT_ADDRESS_SPACE
        + """
import numpy as np
import _drift, _render
x = np.random.default_rng(0).uniform(0, 512, 100_000).astype(np.float32)
coords = np.zeros((1000, 3)); times = np.zeros(1000, np.int64); mu = np.zeros((1, 3))
bad = np.arange(100_000) % 1000; bad[77_777] = 1000
reverse = bad[::-1].copy()
calls = [lambda: _render.render(x, x, 1.5, 1.5, 1.0, [], 0.0, 0.0, 1.0, 512, 512, True, max_halfwidth=10**6,
                                n_threads=2),
         lambda: _drift.cost_and_gradient(coords, times, bad, reverse, mu, 1.0, 2.0, 0.0, 2)]
for call in calls:                         # warm: thread stacks cached, pages touched
    try:
        call()
    except ValueError:
        pass
limit_address_space(0)
for call in calls:
    try:
        call()
        print("result")
    except (MemoryError, ValueError, RuntimeError) as error:
        print(type(error).__name__)
"""
    )
    first, second = out.split()
    assert first in {"result", "MemoryError", "RuntimeError"}
    assert second in {"ValueError", "MemoryError", "RuntimeError"}


INTERRUPT = """
import os, signal, threading, time
import numpy as np
import _drift, _render

# Python leaves SIGINT ignored when it starts so (a job a shell started in
# the background): Ctrl-C's own handler, whatever the test was started from.
signal.signal(signal.SIGINT, signal.default_int_handler)

def tasks():
    return len(os.listdir("/proc/self/task"))

def interrupt_after(seconds):
    def later():
        time.sleep(seconds)
        os.kill(os.getpid(), signal.SIGINT)
    thread = threading.Thread(target=later)
    thread.start()
    return thread

rng = np.random.default_rng(0)
coords = rng.normal(0, 5, (1000, 3)); times = np.arange(1000) % 10; mu = np.zeros((10, 3))
idx_i = rng.integers(0, 1000, 50_000_000, dtype=np.int32); idx_j = rng.integers(0, 1000, 50_000_000, dtype=np.int32)
small = [a[:1000] for a in (idx_i, idx_j)]
px, py = (rng.random(40_000_000, dtype=np.float32) * 4096 for _ in range(2))
long_calls = {
    # tile by tile, 40 M points on a 64 MB image: about a sixth of a second
    # on one thread, a tenth on two
    "points": lambda k: _render.render(px, py, [], [], 1.0, [], 0.0, 0.0, 1.0, 4096, 4096, False, n_threads=k),
    # about a minute per band: a window of 2.7e9 pixel edges
    "render": lambda k: _render.render([0.5], [0.5], 5e8, 5e8, 1.0, [], 0.0, 0.0, 1.0, 64, 64, True,
                                       max_halfwidth=2**31 - 1, n_threads=k),
    # about a second: 50 M pairs
    "drift": lambda k: _drift.overlap_per_segment(coords.astype(np.float32), times.astype(np.int32), idx_i, idx_j,
                                                  mu, 1.0, 2.0, k),
}
check = lambda: _drift.cost_and_gradient(coords, times, small[0], small[1], mu, 1.0, 2.0, 0.0, 2)[1].tobytes()
expected = check()
baseline = tasks()
for name, call in long_calls.items():
    for k in (1, 2):
        thread = interrupt_after(0.04)
        try:
            call(k)
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "interrupted"
        thread.join()
        print(name, k, outcome, tasks() == baseline, check() == expected)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory is not the call's")
def test_gaussian_scratch_follows_the_widths_not_max_halfwidth():
    # Regression: the kernel scratch was sized by max_halfwidth (clipped to
    # the image): one localization of width 1 in a 2^28-wide image with the
    # cap at 2^31 - 1 zero-filled 4 GiB under the lock, for 6.6 s.
    out = run("""
        import re, _render
        def peak_mb():
            return int(re.search(r"VmHWM:\\s*(\\d+)", open("/proc/self/status").read()).group(1)) / 1024
        before = peak_mb()
        for cap in (512, 2**31 - 1):
            image, _, n = _render.render([5.5], [1.5], [1.0], [1.0], 1.0, [], 0.0, 0.0, 1.0, 2**28, 4, True,
                                         max_halfwidth=cap)
            print(n, image[1, 2:10].tobytes().hex())
        print(peak_mb() - before < 64)
    """)
    first, second, small = out.splitlines()
    assert first == second and first.startswith("1 ") and small == "True"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory is not the call's")
def test_gaussian_scratch_of_a_window_as_wide_as_the_image_stays_within_the_budget():
    # Regression: each thread held a kernel row as long as the widest window
    # clipped to the image: a window across a 4,194,304 x 15 image on 15
    # threads took +240 MiB against a budget of 28 MiB (5 % of the inputs and
    # outputs plus 16 MB).
    out = run(
        EXTRA_PEAK
        + textwrap.dedent("""
        import _render
        _render.render([0.5], [0.5], 1.0, 1.0, 1.0, [], 0.0, 0.0, 1.0, 8, 8, True)  # the first call's own
        for nx, ny, k in ((4_194_304, 2, 2), (4_194_304, 15, 15)):
            (image, _, n), extra = extra_peak(lambda: _render.render(
                [5.5], [1.5], 2e6, 2e6, 1.0, [], 0.0, 0.0, 1.0, nx, ny, True, max_halfwidth=2**31 - 1, n_threads=k))
            print(n, extra < 0.05 * (image.nbytes + 20) + 16 * 2**20)
            del image
    """)
    )
    assert out.split() == ["1", "True"] * 2


@pytest.mark.parametrize("wide", [(2**20, 3), (3, 40_000)], ids=["wide", "tall"])
def test_a_kernel_longer_than_the_scratch_gives_the_bits_of_one_that_fits(wide):
    # A window longer than a thread's kernel scratch is worked out a stretch
    # at a time: its pixels must get the bits they get where the image is
    # small enough for the whole kernel, with and without colour.
    nx, ny = wide
    small = (min(nx, 4000), min(ny, 4000))
    for color in ([], [[0.2, 0.5, 0.9]]):
        args = ([1.3], [2.6], [30_000.0], [20_000.0], 2.0, color, 0.0, 0.0, 1.0)
        big = _render.render(*args, nx, ny, True, max_halfwidth=2**31 - 1, n_threads=1)
        fits = _render.render(*args, *small, True, max_halfwidth=2**31 - 1, n_threads=1)
        for b, f in zip(big[:2], fits[:2], strict=True):
            if f is not None:
                assert b[: small[1], : small[0]].tobytes() == f.tobytes()
        assert big[2] == fits[2] == 1


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory is not the call's")
def test_drift_memory_stays_within_the_budget_on_both_sides_of_the_thresholds():
    # The budget is 5 % of the inputs and outputs plus 16 MB, on top of the
    # outputs. Regressions: every thread's slot covered every segment, and
    # each chunk added its whole slot to the total (64 pairs among 10^6
    # segments at n_threads=64: +1.98 GB and 4.2 s); with n_segments one
    # short of 16 times the chunk length no chunk listed its rows (15
    # threads, 2.46 M pairs among 1,000 localizations in 2.6 M segments:
    # +1,280 MiB against 23.9; one segment more, the row lists, 16 bytes a
    # pair: +98 MiB); either side of where a chunk's slot is mapped sparse
    # (2^24 segments, chunks of 4,096 pairs) the few pairs among many
    # localizations kept a page resident for every row they touched (+576
    # MiB against 55).
    out = run(
        EXTRA_PEAK
        + textwrap.dedent("""
        import numpy as np, _drift
        rng = np.random.default_rng(0)
        _drift.cost_and_gradient(np.zeros((2, 3)), np.zeros(2, np.int64), [0], [1], np.zeros((1, 3)), 1.0, 2.0, 0.0, 2)
        cases = [(k, 1000, n_pairs, 16 * -(-n_pairs // k) + step)
                 for k, n_pairs in ((15, 245_760), (15, 2_457_600), (2, 163_840)) for step in (-1, 0)]
        cases += [(k, n, 4096 * k, 2**24 + step) for k, n in ((2, 70_000), (15, 500_000)) for step in (-1, 0)]
        cases += [(k, 1000, 64, 10**6) for k in (64, 0, 1)]
        for k, n, n_pairs, n_seg in cases:
            coords = rng.normal(0, 5, (n, 3))
            times = rng.integers(0, n_seg, n); mu = np.zeros((n_seg, 3))
            i, j = rng.integers(0, n, (2, n_pairs))
            inputs = sum(a.nbytes for a in (coords, times, i, j, mu))
            for call in (lambda: _drift.cost_and_gradient(coords, times, i, j, mu, 1.0, 2.0, 0.0, k)[1:],
                         lambda: _drift.overlap_per_segment(coords, times, i, j, mu, 1.0, 2.0, k)):
                outputs, extra = extra_peak(call)
                size = sum(a.nbytes for a in outputs)
                print(extra < 0.05 * (inputs + size) + 16 * 2**20)
                del outputs
    """)
    )
    assert out.split() == ["True"] * 26


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory is not the call's")
def test_gaussian_buckets_stay_within_the_budget_at_every_thread_count():
    # The bands' copies and their notes fill what the budget leaves, in
    # batches, whatever the thread count; each buffer's last huge page counts
    # whole (the benchmark once measured R2 0.1 MB over at eight threads).
    out = run(
        EXTRA_PEAK
        + textwrap.dedent("""
        import numpy as np, _render
        rng = np.random.default_rng(0)
        n, size = 1_000_000, 2048
        x, y = rng.uniform(0, size, (2, n)).astype(np.float32)
        s = rng.uniform(0.5, 2.0, (2, n)).astype(np.float32)
        w = rng.uniform(0.5, 1.5, n).astype(np.float32)
        inputs = sum(a.nbytes for a in (x, y, s, w))
        for k in (2, 8, 64):
            (image, _, _), extra = extra_peak(
                lambda: _render.render(x, y, s[0], s[1], w, [], 0.0, 0.0, 1.0, size, size, True, n_threads=k))
            print(k, extra < 0.05 * (inputs + image.nbytes) + 16 * 2**20)
            del image
    """)
    )
    assert out.split() == [w for k in (2, 8, 64) for w in (str(k), "True")]


EXIT_DURING_A_CALL = """
import sys, threading, time
import numpy as np
import _drift, _render
kind, k = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(0)
coords = rng.normal(0, 5, (1000, 3)); times = np.arange(1000) % 10; mu = np.zeros((10, 3))
idx_i, idx_j = rng.integers(0, 1000, (2, 5_000_000))
calls = {
    "drift": lambda: _drift.cost_and_gradient(coords, times, idx_i, idx_j, mu, 1.0, 2.0, 0.0, k),
    "gaussian": lambda: _render.render([0.5], [0.5], 5e8, 5e8, 1.0, [], 0.0, 0.0, 1.0, 64, 64, True,
                                       max_halfwidth=2**31 - 1, n_threads=k),
}
def work():
    while True:
        calls[kind]()
threading.Thread(target=work, daemon=True).start()
time.sleep(0.2)
sys.exit(3)
"""


@pytest.mark.parametrize("kind", ["drift", "gaussian"])
@pytest.mark.parametrize("k", [1, 4])
def test_exit_while_a_daemon_thread_is_inside_a_call(kind, k):
    # Regression: the call's poll took the lock back while the interpreter
    # was finalizing, and CPython ended the thread there with pthread_exit:
    # "terminate called without an active exception" (-6), a crash (-11) or
    # a hang, in most runs. The process must exit with the main thread's
    # status, at once.
    for _ in range(2):
        proc = subprocess.run(
            [sys.executable, "-c", EXIT_DURING_A_CALL, kind, str(k)], capture_output=True, text=True, timeout=60
        )
        assert proc.returncode == 3, proc.stderr


def test_ctrl_c_stops_a_long_call():
    # A long call ends with KeyboardInterrupt soon after Ctrl-C, on one
    # thread and on several, joins every worker and leaves nothing behind.
    # (Calls that ran to their end would take minutes: the time limit is the
    # check that they stopped.)
    lines = run(INTERRUPT, timeout=60).splitlines()
    assert lines == [f"{name} {k} interrupted True True" for name in ("points", "render", "drift") for k in (1, 2)]
