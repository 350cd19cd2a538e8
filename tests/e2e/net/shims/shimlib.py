"""What the macOS tool stand-ins share: one call's arguments, environment, state folder and output.

The stand-ins are test fixtures. They accept only the command forms the core uses and refuse anything
else loudly, so that a change in what the core runs shows up as a failing test, not a silent no-op.
State lives in the caller's $TORMEL_SHIM_STATE: services.json (network services) and pf.json (pf
references). Each tool is a main(call) that writes to call.out and call.err; server.py runs them.
"""
import io
import json
import os
import subprocess


class Exit(Exception):
    """Ends a call with an exit status, as sys.exit ends a tool."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


class Call:
    def __init__(self, tool, args, env, stdin):
        self.tool, self.args, self.env, self.stdin = tool, args, env, stdin
        self.out, self.err = io.StringIO(), io.StringIO()

    def state_path(self, name):
        folder = self.env.get("TORMEL_SHIM_STATE")
        if not folder:
            self.die("TORMEL_SHIM_STATE is not set", 70)
        return os.path.join(folder, name)

    def load(self, name, default):
        try:
            with open(self.state_path(name)) as f:
                return json.load(f)
        except FileNotFoundError:
            return default

    def save(self, name, value):
        path = self.state_path(name)
        tmp = "%s.%d.tmp" % (path, id(self))
        with open(tmp, "w") as f:
            json.dump(value, f, indent=1, sort_keys=True)
            f.write("\n")
        os.replace(tmp, path)

    def die(self, message, status=1):
        self.err.write(message + "\n")
        raise Exit(status)

    def run(self, argv, stdin=None):
        """Runs a Linux command; on failure repeats its output and ends with its status."""
        p = subprocess.run(argv, input=stdin, capture_output=True, text=True, env=self.env)
        if p.returncode != 0:
            self.err.write(p.stdout + p.stderr)
            raise Exit(p.returncode & 0xFF or 1)
        return p.stdout

    def log(self):
        """Appends the command line to calls.log, for the test's own checks."""
        with open(self.state_path("calls.log"), "a") as f:
            f.write(" ".join([self.tool] + self.args) + "\n")
