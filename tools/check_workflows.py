"""Shellcheck over every run block of the GitHub workflows, as actionlint
does it, offline: each block taken as the bash script the runner makes of it
(expressions stood in for by underscores of their length), its findings
reported at the workflow's own lines. Exits 1 on any finding."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import yaml

EXPRESSION = re.compile(r"\$\{\{.*?\}\}")


def run_blocks(path: Path) -> list[tuple[int, int, str, str]]:
    """(first line, its indentation, shell, script) of every run step of one
    workflow."""
    text = path.read_text()
    lines = text.splitlines()
    root = yaml.compose(text)
    out: list[tuple[int, int, str, str]] = []
    if not isinstance(root, yaml.MappingNode):
        return out

    def field(node: yaml.Node, key: str) -> yaml.Node | None:
        if isinstance(node, yaml.MappingNode):
            for k, v in node.value:
                if k.value == key:
                    return v
        return None

    def shell_of(*nodes: yaml.Node | None) -> str | None:
        for node in nodes:
            defaults = field(node, "defaults") if node is not None else None
            run = field(defaults, "run") if defaults is not None else None
            shell = field(run, "shell") if run is not None else None
            if shell is not None:
                return str(shell.value)
        return None

    jobs = field(root, "jobs")
    for _, job in jobs.value if isinstance(jobs, yaml.MappingNode) else []:
        steps = field(job, "steps")
        for step in steps.value if isinstance(steps, yaml.SequenceNode) else []:
            run = field(step, "run")
            if run is None:
                continue
            own = field(step, "shell")
            shell = str(own.value) if own is not None else shell_of(job, root) or "bash"
            # A literal block starts on the line after its indicator.
            if run.style in ("|", ">"):
                first = run.start_mark.line + 2
                indent = len(lines[first - 1]) - len(lines[first - 1].lstrip())
            else:
                first, indent = run.start_mark.line + 1, run.start_mark.column
            out.append((first, indent, shell, str(run.value)))
    return out


def check(path: Path) -> list[str]:
    findings = []
    for first, indent, shell, script in run_blocks(path):
        if shell.split()[0] not in ("bash", "sh"):
            continue
        body = EXPRESSION.sub(lambda m: "_" * len(m.group(0)), script)
        result = subprocess.run(
            ["shellcheck", "--format=gcc", f"--shell={shell.split()[0]}", "-"],
            input=body,
            capture_output=True,
            text=True,
        )
        for line in result.stdout.splitlines():
            match = re.match(r"-:(\d+):(\d+): (.*)", line)
            if match:
                line_number, column = first + int(match.group(1)) - 1, indent + int(match.group(2))
                findings.append(f"{path}:{line_number}:{column}: {match.group(3)}")
        if result.returncode not in (0, 1):
            findings.append(f"{path}:{first}: shellcheck failed: {result.stderr.strip()}")
    return findings


def main(paths: list[str]) -> int:
    findings = [f for p in paths for f in check(Path(p))]
    if findings:
        print("\n".join(findings), file=sys.stderr)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
