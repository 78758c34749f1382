"""Injected failures: thread starts, joins and allocations that fail inside a
call give the documented exception, leave no worker behind, and the next call
works. A small preloaded library makes the chosen call fail in a subprocess."""

import errno
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent / "faults"


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None or not sys.platform.startswith("linux"):
        pytest.skip("needs Linux and a C compiler")
    if os.environ.get("NIMBRA_SANITIZED"):
        pytest.skip("the injected allocator would bypass the sanitizer's")
    lib = tmp_path_factory.mktemp("faults") / "inject.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(lib), str(HERE / "inject.c"), "-ldl"], check=True)
    env = dict(os.environ, LD_PRELOAD=f"{lib} {os.environ.get('LD_PRELOAD', '')}".strip())
    run = subprocess.run(
        [sys.executable, str(HERE / "scenarios.py")], env=env, capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.splitlines()[-1])


START = "RuntimeError: Resource temporarily unavailable"
JOIN = "RuntimeError: Invalid argument"
ALLOC = "MemoryError: std::bad_alloc"


@pytest.mark.parametrize(
    "scenario,outcome",
    [
        ("cost/first worker", START),
        ("cost/third worker", START),
        ("cost/second join", JOIN),
        ("cost/slots", ALLOC),
        ("cost/records", ALLOC),
        ("cost/result array", "MemoryError: Unable to allocate"),
        # refused in each of a call's three groups of workers, one after the other
        ("numbered/second worker", START),
        ("numbered/third worker", START),
        ("numbered/fifth worker", START),
        ("numbered/row numbers", ALLOC),
        ("overlap/first worker", START),
        ("overlap/second worker", START),
        ("overlap/slots", ALLOC),
        ("points/first worker", START),
        ("points/fourth worker", START),
        ("points/first join", JOIN),
        ("wide/image", "MemoryError: Unable to allocate"),
        ("wide/scratch in a worker", ALLOC),
        ("wide/scratch on the caller", ALLOC),
        ("gaussians/second worker", START),
        ("tiled/third worker", START),
        ("tiled/first join", JOIN),
    ],
)
def test_injected_failure(report, scenario, outcome):
    got = report[scenario]
    assert got["injected"] == 1, got
    assert got["outcome"].startswith(outcome), got
    assert got["threads_left"] == 0 and got["next_call_right"], got


@pytest.mark.parametrize(
    "mode",
    [
        # Regression: a worker's first throw (a bad index) or allocation (Gaussian
        # scratch) needs memory the process may not have; workers now neither
        # throw nor allocate.
        "cost/workers allocate",
        "overlap/workers allocate",
        "gaussians/workers allocate",
        "bad index/workers allocate",
        # Regression: the worker list grew while workers ran; a failed allocation
        # there (the 21st worker) escaped with joinable threads: std::terminate.
        "cost/allocation between starts",
        "gaussians/allocation between starts",
    ],
)
def test_nothing_is_allocated_where_it_must_not_be(report, mode):
    got = report[mode]
    assert got["refused"] == 0 and got["same"], got


@pytest.mark.parametrize("call", ["cost", "overlap", "gaussians", "points"])
def test_any_allocation_may_fail(report, call):
    got = report[f"{call}/every allocation"]
    assert set(got["outcomes"]) <= {"result", "MemoryError"} and got["threads_left"] == 0, got


@pytest.mark.parametrize("asked", ["cost/20000", "cost/4", "gaussians/64", "gaussians/10000", "small points/64"])
def test_threads_are_bounded_by_the_limit(report, asked):
    got = report[f"{asked} threads asked"]
    started, most = got["started"], got["most"]
    assert 0 < started <= most if asked.startswith("gaussians") else started == most, got


def test_an_injected_allocation_failure_sets_errno(report):
    # Regression: NULL without ENOMEM made glibc abort on its own assertion
    # when a refusal landed in pthread_create's set-up, a crash the modules
    # did not cause.
    assert report["refused malloc errno"] == dict(null=True, errno=errno.ENOMEM)
