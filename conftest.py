import os
import sys

# The host layer (stand-ins for the surrounding package) and the tree of built modules.
_root = os.path.dirname(os.path.abspath(__file__))
_stage = os.environ.get("STAGE_DIR", os.path.join(_root, "build", "stage"))
for _path in (_stage, os.path.join(_root, "host")):
    if _path not in sys.path:
        sys.path.insert(0, _path)
