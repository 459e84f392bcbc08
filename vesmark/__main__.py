"""``python -m vesmark``: the ``vesmark`` command (see :mod:`vesmark.cli`)."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
