"""``python -m norvane``: see norvane.cli."""

import sys

from norvane.cli import main

if __name__ == "__main__":
    sys.exit(main())
