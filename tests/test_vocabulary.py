"""The workflows speak one vocabulary: the same fault raises the same exception type, with a
message naming the argument, in vesmark.grid, vesmark.mesh, vesmark.dask and vesmark.registration."""

import numpy as np
import pytest

from vesmark import dask as vd
from vesmark import grid, mesh, registration

SHAPE = (12, 12, 12)
rng = np.random.default_rng(3)
VOLUME = rng.normal(size=SHAPE).astype(np.float32)
NODES, CONNECTIVITY = mesh.box_mesh(SHAPE, 6)
KERNEL = np.ones((3, 3, 3), np.float32)


def grid_call(**change):
    arguments = {"image1": VOLUME, "image2": VOLUME, "spacing": 4, "half_window": 2, "search_radius": 1,
                 "progress": False}
    arguments.update(change)
    return grid.correlate(**arguments)


def mesh_call(**change):
    arguments = {"image1": VOLUME, "image2": VOLUME, "nodes": NODES, "connectivity": CONNECTIVITY,
                 "progress": False}
    arguments.update(change)
    return mesh.correlate(**arguments)


def registration_call(**change):
    arguments = {"image1": VOLUME, "image2": VOLUME}
    arguments.update(change)
    return registration.affine(**arguments)


def average_call(**change):
    arguments = {"x": VOLUME, "kernel": KERNEL}
    arguments.update(change)
    return vd.average(**arguments)


def binning_call(**change):
    arguments = {"x": VOLUME, "factor": 2}
    arguments.update(change)
    return vd.binning(**arguments)


# (fault, {workflow: (call, changed arguments)}, exception, text the message holds)
FAULTS = [
    ("complex volume", {"grid": (grid_call, {"image1": VOLUME.astype(np.complex64)}),
                        "mesh": (mesh_call, {"image1": VOLUME.astype(np.complex64)}),
                        "registration": (registration_call, {"image1": VOLUME.astype(np.complex64)}),
                        "dask": (average_call, {"x": VOLUME.astype(np.complex64)})},
     TypeError, "real"),
    ("2-D volume", {"grid": (grid_call, {"image1": VOLUME[0]}),
                    "mesh": (mesh_call, {"image1": VOLUME[0]}),
                    "registration": (registration_call, {"image1": VOLUME[0]}),
                    "dask": (average_call, {"x": VOLUME[0]})},
     ValueError, "shape"),
    ("bool for an integer", {"grid": (grid_call, {"spacing": True}),
                             "mesh": (mesh_call, {"max_iterations": True}),
                             "dask": (binning_call, {"factor": True})},
     TypeError, "integer"),
    ("float for an integer", {"grid": (grid_call, {"spacing": 4.0}),
                              "mesh": (mesh_call, {"max_iterations": 20.0}),
                              "dask": (binning_call, {"factor": 2.0})},
     TypeError, "integer"),
    ("threads not an integer", {"grid": (grid_call, {"threads": 2.5}),
                                "mesh": (mesh_call, {"threads": "2"})},
     TypeError, "threads"),
    ("negative threads", {"grid": (grid_call, {"threads": -1}),
                          "mesh": (mesh_call, {"threads": -1})},
     ValueError, "threads"),
    ("tolerance not finite", {"grid": (grid_call, {"tolerance": float("nan")}),
                              "mesh": (mesh_call, {"tolerance": float("inf")})},
     ValueError, "tolerance"),
    ("tolerance a string", {"grid": (grid_call, {"tolerance": "0.001"}),
                            "mesh": (mesh_call, {"tolerance": "0.001"})},
     TypeError, "tolerance"),
    ("client not a dask client", {"grid": (grid_call, {"client": "tcp://127.0.0.1:1"})},
     TypeError, "client"),
    ("progress not a flag", {"grid": (grid_call, {"progress": "yes"}),
                             "mesh": (mesh_call, {"progress": "yes"})},
     TypeError, "progress"),
]

CASES = [pytest.param(call, change, error, text, id=f"{fault}-{workflow}")
         for fault, calls, error, text in FAULTS for workflow, (call, change) in calls.items()]


@pytest.mark.parametrize("call, change, error, text", CASES)
def test_the_same_fault_raises_the_same_exception_in_every_workflow(call, change, error, text):
    with pytest.raises(error, match=text) as caught:
        call(**change)
    # The message names the argument at fault.
    named = [name for name in change if name in str(caught.value)]
    assert named, f"{caught.value!r} names none of {list(change)}"
