"""Adversarial campaign over the package's public functions (adversarial_package.py): malformed
calls raise TypeError or ValueError naming the argument, write nothing, and never crash or hang.

The campaigns of each module run in a child interpreter, so that a crash or a hang fails one test
and shows the function and the example that caused it. The campaigns are derandomized: every run replays the
same examples. PACKAGE_CAMPAIGN_EXAMPLES sets the number of examples per function (20 by
default, fewer for the slow ones; about a minute for all of them on two cores).
"""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import adversarial_package

HERE = Path(__file__).resolve().parent
EXAMPLES = adversarial_package.EXAMPLES
TIMEOUT = float(os.environ.get("PACKAGE_CAMPAIGN_TIMEOUT", "300"))


MODULES = sorted({name.split(".")[0] for name in adversarial_package.CAMPAIGNS})


@pytest.mark.parametrize("name", MODULES)
def test_campaign(name, tmp_path):
    progress = tmp_path / "example.txt"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + [p for p in sys.path if p]),
               OMP_NUM_THREADS="1")
    code = "import sys, adversarial_package as p; p.main(sys.argv)"
    child = subprocess.Popen([sys.executable, "-c", code, name, str(EXAMPLES), str(progress)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = child.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        pytest.fail(f"{name}: the campaign did not end within {TIMEOUT} s; last example:\n{progress.read_text()}")
    if child.returncode != 0:
        last = progress.read_text() if progress.exists() else "(none)"
        status = (f"signal {signal.Signals(-child.returncode).name}" if child.returncode < 0
                  else f"exit status {child.returncode}")
        pytest.fail(f"{name}: the campaign failed ({status}).\n--- last example started:\n{last}\n"
                    f"--- stdout:\n{stdout[-6000:]}\n--- stderr:\n{stderr[-12000:]}")
    for function in sorted(adversarial_package.CAMPAIGNS):
        if function.split(".")[0] == name:
            assert f"{function}: {EXAMPLES} examples passed" in stdout


def test_every_public_function_has_a_campaign():
    missing = sorted(set(adversarial_package.public_functions()) - set(adversarial_package.CAMPAIGNS)
                     - set(adversarial_package.EXEMPT))
    assert not missing, f"public functions without a campaign in adversarial_package.py: {missing}"
