"""A guard for calls that once walked huge extents of arrays without voxels and never ended."""

import contextlib
import faulthandler


@contextlib.contextmanager
def ends_within(seconds=60):
    """Dumps the stacks and ends the process if the block runs longer: a hang fails the run
    with the test named in the dump instead of stalling it."""
    faulthandler.dump_traceback_later(seconds, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()
