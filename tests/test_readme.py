"""The README's Python examples run as pasted, each in a fresh interpreter,
within the memory the sentence before it states ("under N MB"), and its
links hold up where the README is shown on a package index."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()

# Runs the example, then reports its peak resident memory in kB: the
# high-water mark of this process's own memory (getrusage's would count the
# pages of the test process it was forked from).
RUNNER = """
import re, runpy, sys
runpy.run_path(sys.argv[1], run_name="__main__")
try:
    peak = re.search(r"VmHWM:\\s*(\\d+)", open("/proc/self/status").read()).group(1)
except OSError:  # no /proc: not measured
    peak = -1
print("peak_kb", peak, file=sys.stderr)
"""


def examples():
    out = []
    for match in re.finditer(r"```python\n(.*?)```", README, re.S):
        before = README[: match.start()].rstrip().rsplit("\n\n", 1)[-1]
        limit = re.search(r"under (\d+) MB", before)
        out.append((match.group(1), int(limit.group(1)) if limit else None))
    return out


def test_readme_has_examples_with_stated_memory():
    found = examples()
    assert len(found) >= 2
    assert all(limit is not None for _, limit in found), "every example says what memory it needs"


@pytest.mark.parametrize("index", range(len(examples())), ids=lambda i: f"example{i}")
def test_readme_example_runs_within_its_memory(index, tmp_path):
    code, limit_mb = examples()[index]
    imported = {m.split(".")[0] for m in re.findall(r"^(?:import|from) (\w[\w.]*)", code, re.M)}
    for module in sorted(imported):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"the example needs {module}")
    script = tmp_path / "example.py"
    script.write_text(code)
    run = subprocess.run(
        [sys.executable, "-c", RUNNER, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, run.stderr
    peak_mb = int(re.search(r"peak_kb (-?\d+)", run.stderr).group(1)) / 1024
    # The sanitizer's shadow memory is not the example's.
    if peak_mb >= 0 and not os.environ.get("NIMBRA_SANITIZED"):
        assert peak_mb < limit_mb, f"peak {peak_mb:.0f} MB, the README says under {limit_mb} MB"


def test_readme_links_and_images_work_on_a_package_index():
    # A package index shows the README without the repository: a relative
    # link or image there is broken.
    targets = re.findall(r"\]\(([^)]+)\)", README) + re.findall(r'src="([^"]+)"', README)
    assert [t for t in targets if not re.match(r"https?://", t)] == []
