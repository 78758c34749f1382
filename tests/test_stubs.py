"""The installed type stubs describe the compiled modules: the same functions,
overloads in the same order, parameter names, element types and defaults as
the signatures the modules themselves report (stubs of overloaded functions
end with one more overload for whatever NumPy converts); they pass
`mypy --strict`, and stubtest finds them true to the modules."""

import ast
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import _drift
import _render
import pytest


def installed_stub(module):
    spec = importlib.util.find_spec(module)
    stub = Path(spec.origin).parent / f"{module}-stubs" / "__init__.pyi"
    assert stub.exists(), f"no stub package installed for {module}"
    assert (stub.parent / "py.typed").exists()
    return ast.parse(stub.read_text())


def stub_signatures(tree):
    aliases = {
        t.id: ast.unparse(node.value) for node in tree.body if isinstance(node, ast.Assign) for t in node.targets
    }
    out = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            params = []
            defaults = [None] * (len(node.args.args) - len(node.args.defaults)) + node.args.defaults
            for arg, default in zip(node.args.args, defaults, strict=True):
                annotation = ast.unparse(arg.annotation)
                annotation = aliases.get(annotation, annotation)
                dtype = re.search(r"numpy\.(float32|float64|int32|int64)\]", annotation)
                params.append(
                    (arg.arg, dtype.group(1) if dtype else None, None if default is None else ast.literal_eval(default))
                )
            out.setdefault(node.name, []).append((params, ast.get_docstring(node)))
    return out


def runtime_signatures(func):
    out = []
    for line in func.__doc__.splitlines():
        m = re.match(rf"(?:\d+\. )?{func.__name__}\((.*)\) -> (?:tuple|int)$", line)
        if not m:
            continue
        params = []
        for part in re.split(r", (?=\w+: )", m.group(1)) if m.group(1) else []:
            name, _, rest = part.partition(": ")
            annotation, _, default = rest.partition(" = ")
            dtype = re.search(r"numpy\.(float32|float64|int32|int64)\]", annotation)
            params.append((name, dtype.group(1) if dtype else None, ast.literal_eval(default) if default else None))
        out.append(params)
    return out


# mypy checks the stubs, not the modules' memory; under the sanitizer's
# allocator its runs took half a minute of the sanitized suite.
not_sanitized = pytest.mark.skipif(
    bool(os.environ.get("NIMBRA_SANITIZED")), reason="mypy's runs, in the sanitized suite"
)


@pytest.mark.parametrize("module", [_drift, _render], ids=lambda m: m.__name__)
def test_stubs_match_the_compiled_module(module):
    tree = installed_stub(module.__name__)
    assert ast.get_docstring(tree) == module.__doc__
    stubs = stub_signatures(tree)
    public = {k for k in vars(module) if not k.startswith("__")}
    assert set(stubs) == public
    for name, overloads in stubs.items():
        func = getattr(module, name)
        runtime = runtime_signatures(func)
        typed, fallback = (overloads[:-1], overloads[-1]) if len(overloads) > 1 else (overloads, None)
        assert [params for params, _ in typed] == runtime
        if fallback is not None:
            # the same names and defaults; only the element types of mu stay
            assert [(n, d) for n, _, d in fallback[0]] == [(n, d) for n, _, d in runtime[0]]
        # The module's own line opens the stub's docstring, which goes on for an IDE.
        assert overloads[0][1].splitlines()[0] in func.__doc__


def run_mypy(*args):
    from mypy import api

    return api.run([*args, "--python-executable", sys.executable, "--no-incremental"])


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy not installed")
@pytest.mark.typing
@not_sanitized
@pytest.mark.parametrize("module", ["_drift", "_render"])
def test_stubs_pass_strict_mypy_and_stubtest(module):
    folder = {"_drift": "drift", "_render": "render"}[module]
    stub = Path(__file__).resolve().parent.parent / folder / f"{module}.pyi"  # the source of the installed one
    out, err, status = run_mypy("--strict", str(stub))
    assert status == 0, out + err
    check = subprocess.run([sys.executable, "-m", "mypy.stubtest", module], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy not installed")
@pytest.mark.typing
@not_sanitized
def test_a_type_checker_finds_and_accepts_the_stubs(tmp_path):
    script = tmp_path / "use.py"
    script.write_text(
        "import numpy as np\nimport _drift, _render\n"
        "cost, grad = _drift.cost_and_gradient(np.zeros((2, 3)), np.zeros(2, np.int64), np.zeros(1, np.int64),\n"
        "                                      np.zeros(1, np.int64), np.zeros((1, 3)), 1.0, 2.0)\n"
        "reveal_type(cost)\n"
        "image, color, n = _render.render([0.0], [0.0], [], [], [1.0], [], 0.0, 0.0, 1.0, 4, 4, False)\n"
        "reveal_type(n)\n"
        "_render.render([0.0], [0.0], [], [], [1.0], [], 0.0, 0.0, 1.0, 4, 4, 'yes', roiks='x')\n"
    )
    out, _, status = run_mypy(str(script))
    assert 'Revealed type is "builtins.float"' in out or 'Revealed type is "float"' in out
    assert 'Revealed type is "builtins.int"' in out or 'Revealed type is "int"' in out
    assert 'Argument "roiks" to "render" has incompatible type "str"' in out
    assert status == 1


USER_SCRIPT = Path(__file__).resolve().parent / "typing" / "user_script.py"


@pytest.mark.skipif(
    any(importlib.util.find_spec(m) is None for m in ("mypy", "basedpyright", "dask")),
    reason="needs mypy, basedpyright and dask",
)
@pytest.mark.typing
@not_sanitized
def test_both_type_checkers_accept_a_users_script_and_reject_its_wrong_types(tmp_path):
    # Each wrong line carries an ignore comment: a checker that accepted the
    # line would report the comment unused, so both pass only when both refuse.
    script = tmp_path / USER_SCRIPT.name
    script.write_text(USER_SCRIPT.read_text())
    out, err, status = run_mypy("--strict", "--warn-unused-ignores", str(script))
    assert status == 0, out + err
    (tmp_path / "pyrightconfig.json").write_text(
        '{"typeCheckingMode": "standard", "reportUnnecessaryTypeIgnoreComment": "error"}'
    )
    pyright = Path(sys.executable).parent / "basedpyright"
    check = subprocess.run(
        [str(pyright), "--pythonpath", sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path
    )
    assert check.returncode == 0, check.stdout + check.stderr
