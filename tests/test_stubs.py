"""The installed type stubs describe the compiled modules: the same functions,
overloads in the same order, parameter names, element types and defaults as
the signatures the modules themselves report."""

import ast
import importlib.util
import re
import sys
from pathlib import Path

import pytest

import _drift
import _render


def installed_stub(module):
    spec = importlib.util.find_spec(module)
    stub = Path(spec.origin).parent / f"{module}-stubs" / "__init__.pyi"
    assert stub.exists(), f"no stub package installed for {module}"
    assert (stub.parent / "py.typed").exists()
    return ast.parse(stub.read_text())


def stub_signatures(tree):
    aliases = {t.id: ast.unparse(node.value) for node in tree.body if isinstance(node, ast.Assign)
               for t in node.targets}
    out = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            params = []
            defaults = [None] * (len(node.args.args) - len(node.args.defaults)) + node.args.defaults
            for arg, default in zip(node.args.args, defaults):
                annotation = ast.unparse(arg.annotation)
                annotation = aliases.get(annotation, annotation)
                dtype = re.search(r"numpy\.(float32|float64|int32|int64)\]", annotation)
                params.append((arg.arg, dtype.group(1) if dtype else None,
                               None if default is None else ast.literal_eval(default)))
            out.setdefault(node.name, []).append((params, ast.get_docstring(node)))
    return out


def runtime_signatures(func):
    out = []
    for line in func.__doc__.splitlines():
        m = re.match(rf"(?:\d+\. )?{func.__name__}\((.+)\) -> tuple$", line)
        if not m:
            continue
        params = []
        for part in re.split(r", (?=\w+: )", m.group(1)):
            name, _, rest = part.partition(": ")
            annotation, _, default = rest.partition(" = ")
            dtype = re.search(r"numpy\.(float32|float64|int32|int64)\]", annotation)
            params.append((name, dtype.group(1) if dtype else None, ast.literal_eval(default) if default else None))
        out.append(params)
    return out


@pytest.mark.parametrize("module", [_drift, _render], ids=lambda m: m.__name__)
def test_stubs_match_the_compiled_module(module):
    tree = installed_stub(module.__name__)
    assert ast.get_docstring(tree) == module.__doc__
    stubs = stub_signatures(tree)
    public = {k for k in vars(module) if not k.startswith("__")}
    assert set(stubs) == public
    for name, overloads in stubs.items():
        func = getattr(module, name)
        assert [params for params, _ in overloads] == runtime_signatures(func)
        assert overloads[0][1] in func.__doc__


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy not installed")
def test_a_type_checker_finds_and_accepts_the_stubs(tmp_path):
    from mypy import api

    script = tmp_path / "use.py"
    script.write_text(
        "import numpy as np\nimport _drift, _render\n"
        "cost, grad = _drift.cost_and_gradient(np.zeros((2, 3)), np.zeros(2, np.int64), np.zeros(1, np.int64),\n"
        "                                      np.zeros(1, np.int64), np.zeros((1, 3)), 1.0, 2.0)\n"
        "reveal_type(cost)\n"
        "image, color, n = _render.render([0.0], [0.0], [], [], [1.0], [], 0.0, 0.0, 1.0, 4, 4, False)\n"
        "reveal_type(n)\n"
        "_render.render([0.0], [0.0], [], [], [1.0], [], 0.0, 0.0, 1.0, 4, 4, 'yes', roiks='x')\n")
    out, _, status = api.run([str(script), "--python-executable", sys.executable, "--no-incremental"])
    assert 'Revealed type is "builtins.float"' in out or 'Revealed type is "float"' in out
    assert 'Revealed type is "builtins.int"' in out or 'Revealed type is "int"' in out
    assert 'Argument "roiks" to "render" has incompatible type "str"' in out
    assert status == 1
