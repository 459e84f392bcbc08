"""Adversarial campaign over every function: perturbed calls either obey the contract or raise
TypeError or ValueError before writing anything, and never crash the interpreter.

Each function's campaign (adversarial_functions.py, oracle in adversarial_campaign.py) runs in
a child interpreter, so that a crash, a sanitizer report or a hang fails one test and shows the
example that caused it instead of ending the test run. The campaigns are derandomized and keep
no example database: every run replays the same examples.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest
from signatures import FUNCTIONS, MODULES, registered

HERE = Path(__file__).resolve().parent

EXAMPLES = int(os.environ.get("ADVERSARIAL_EXAMPLES", "100"))


def run_campaign(name, examples, tmp_path):
    progress = tmp_path / "example.txt"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE)] + [p for p in sys.path if p])
    code = "import sys, adversarial_functions as f; f.main(sys.argv)"
    try:
        child = subprocess.run([sys.executable, "-c", code, name, str(examples), str(progress)],
                               env=env, capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired as timeout:
        pytest.fail(f"{name}: the campaign did not end; last example:\n{progress.read_text()}\n{timeout}")
    if child.returncode != 0:
        last = progress.read_text() if progress.exists() else "(none)"
        pytest.fail(f"{name}: the campaign failed with exit status {child.returncode}.\n"
                    f"--- last example started:\n{last}\n--- stdout:\n{child.stdout[-6000:]}\n"
                    f"--- stderr:\n{child.stderr[-12000:]}")
    assert f"{name}: {examples} examples passed" in child.stdout


@pytest.mark.parametrize("name", FUNCTIONS)
def test_campaign(name, tmp_path):
    run_campaign(name, EXAMPLES, tmp_path)


@pytest.mark.parametrize("module", MODULES)
def test_every_function_has_a_campaign(module):
    import importlib

    import adversarial_functions  # noqa: F401 - registers the campaigns
    from adversarial_campaign import CAMPAIGNS
    assert registered(importlib.import_module(module)) == list(MODULES[module])
    assert set(MODULES[module]) <= set(CAMPAIGNS)
