"""What the macOS tool stand-ins share: their state folder and the Linux commands they run.

The stand-ins are test fixtures. They accept only the command forms the core uses and refuse anything
else loudly, so that a change in what the core runs shows up as a failing test, not a silent no-op.
State lives in $TORMEL_SHIM_STATE: services.json (network services) and pf.json (pf references).
"""
import json
import os
import subprocess
import sys


def state_path(name):
    folder = os.environ.get("TORMEL_SHIM_STATE")
    if not folder:
        die("TORMEL_SHIM_STATE is not set", 70)
    return os.path.join(folder, name)


def load(name, default):
    try:
        with open(state_path(name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def save(name, value):
    path = state_path(name)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(tmp, path)


def die(message, code=1):
    sys.stderr.write(message + "\n")
    sys.exit(code)


def run(argv, stdin=None):
    """Runs a Linux command; on failure repeats its output and exits with its status."""
    p = subprocess.run(argv, input=stdin, capture_output=True, text=True)
    if p.returncode != 0:
        sys.stderr.write(p.stdout + p.stderr)
        sys.exit(p.returncode or 1)
    return p.stdout


def log(tool):
    """Appends the command line to calls.log, for the test's own checks."""
    with open(state_path("calls.log"), "a") as f:
        f.write(" ".join([tool] + sys.argv[1:]) + "\n")
