"""What the package says of itself: its version on both modules and in the
citation, and what a missing extra tells the user."""

import os
import re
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
    assert _drift.__version__ == _render.__version__ == VERSION


def test_citation_gives_the_package_version():
    assert re.search(r"^version: (\S+)$", (ROOT / "CITATION.cff").read_text(), re.M).group(1) == VERSION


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
