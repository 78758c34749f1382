"""What the package says of itself: its version on the modules, the Python
layers, the citation and the changelog; what a missing extra tells the user;
the wheels tested with the pinned test tools; and the offline workflow check,
which finds what it is there to find."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tomllib
from pathlib import Path

import _drift
import _render
import pytest

ROOT = Path(__file__).resolve().parent.parent
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]


def test_modules_report_the_package_version():
    import nimbra

    assert _drift.__version__ == _render.__version__ == nimbra.__version__ == VERSION


def test_citation_and_changelog_give_the_package_version():
    assert re.search(r"^version: (\S+)$", (ROOT / "CITATION.cff").read_text(), re.M).group(1) == VERSION
    # the newest released entry is this version's ("Unreleased" may come first)
    assert re.search(r"^## (?!Unreleased)(\S+)", (ROOT / "CHANGELOG.md").read_text(), re.M).group(1) == VERSION


def test_the_wheels_are_tested_with_the_pinned_test_tools():
    pins = dict(re.findall(r"^([\w.-]+)==(\S+)$", (ROOT / "constraints.txt").read_text(), re.M))
    config = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["cibuildwheel"]
    assert config["test-requires"] == [f"{name}=={pins[name]}" for name in ("pytest", "hypothesis")]


BAD_WORKFLOW = """name: bad
on: [pull_request]
permissions:
  contents: read
jobs:
  build:
    runs-on: ubuntu-24.04
    steps:
      - uses: some/action@v1
      - run: |
          echo "${{ github.event.pull_request.title }}"
          export ARCH="$(uname -m)"
"""


@pytest.mark.skipif(
    shutil.which("zizmor") is None or importlib.util.find_spec("yaml") is None,
    reason="zizmor and PyYAML not installed (the lint extra)",
)
def test_the_workflow_check_finds_injection_unpinned_actions_and_shell_faults(tmp_path):
    folder = tmp_path / ".github" / "workflows"
    folder.mkdir(parents=True)
    shutil.copy(ROOT / ".github" / "zizmor.yml", tmp_path / ".github")
    (folder / "bad.yml").write_text(BAD_WORKFLOW)
    audit = subprocess.run(
        ["zizmor", "--offline", "--strict-collection", "--quiet", str(folder)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert audit.returncode != 0
    assert "template-injection" in audit.stdout and "unpinned-uses" in audit.stdout
    shell = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "check_workflows.py"), str(folder / "bad.yml")],
        capture_output=True,
        text=True,
    )
    assert shell.returncode == 1
    assert shell.stderr.strip().endswith(
        "bad.yml:12:18: warning: Declare and assign separately to avoid masking return values. [SC2155]"
    )


def test_nimbra_dask_without_dask_names_the_extra():
    # sys.modules entries of None make those imports fail as if not installed.
    code = "import sys; sys.modules['dask'] = sys.modules['distributed'] = None; import nimbra_dask"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode != 0
    assert run.stderr.strip().splitlines()[-1] == (
        "ModuleNotFoundError: nimbra_dask needs dask, which the [dask] extra installs: "
        "pip install 'nimbra-native[dask]'"
    )


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded interpreter")
def test_importing_the_modules_leaves_the_interpreter_lock_off():
    # A module that does not declare it runs without the lock turns it back on
    # at import, with a RuntimeWarning: as an error here.
    code = "import sys, _drift, _render; print(sys._is_gil_enabled())"
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    out = subprocess.run(
        [sys.executable, "-W", "error::RuntimeWarning", "-c", code], env=env, capture_output=True, text=True, check=True
    )
    assert out.stdout.strip() == "False"
