"""Fixtures shared across the suite.

``cluster``: one dask ``distributed`` cluster of two worker processes for the whole session,
started by the first test that asks for it and stopped at the end. Tests that use it, or that
start process pools of their own, carry the ``cluster`` marker (deselect with ``-m "not
cluster"`` on a loaded machine).
"""

import pytest


@pytest.fixture(scope="session")
def cluster():
    """A ``distributed.Client`` of a ``LocalCluster`` of two worker processes, one thread each
    and one OpenMP thread per worker (two workers on a two-core machine)."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  env={"OMP_NUM_THREADS": "1"}) as local, \
            distributed.Client(local, set_as_default=False) as client:
        yield client
