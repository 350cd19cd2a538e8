"""The macOS tool stand-ins, served: one process answers every call, so that a call costs no Python start.

Usage: server.py SOCKET. Each tool is a link to the built shim_forward, which sends its name, arguments,
environment and standard input here and ends with the answer: status, standard output, standard error
(netstrings both ways, each side's message ends when it shuts its writing down). The tools that change
the network act on this process's network namespace. SOCKET appears once it accepts calls.
"""
import os
import socketserver
import sys
import traceback

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import ifconfig  # noqa: E402
import networksetup  # noqa: E402
import osascript  # noqa: E402
import pfctl  # noqa: E402
import route  # noqa: E402
import shimlib  # noqa: E402

TOOLS = {m.__name__: m.main for m in (ifconfig, networksetup, osascript, pfctl, route)}


def netstrings(data):
    fields, at = [], 0
    while at < len(data):
        colon = data.index(b":", at)
        end = colon + 1 + int(data[at:colon])
        if data[end:end + 1] != b",":
            raise ValueError("malformed netstring")
        fields.append(data[colon + 1:end])
        at = end + 1
    return fields


def netstring(field):
    return b"%d:%s," % (len(field), field)


def answer(request):
    """The status, output and error output of the call a request describes."""
    f = [x.decode("utf-8", "surrogateescape") for x in netstrings(request)]
    argc = int(f[1])
    envc = int(f[2 + argc])
    env = dict(e.split("=", 1) for e in f[3 + argc:3 + argc + envc] if "=" in e)
    c = shimlib.Call(f[0], f[2:2 + argc], env, f[3 + argc + envc])
    main = TOOLS.get(c.tool)
    try:
        if not main:
            c.die("%s: no such stand-in" % c.tool, 127)
        status = main(c) or 0
    except shimlib.Exit as e:
        status = e.status
    except Exception:
        c.err.write(traceback.format_exc())
        status = 1
    return status & 0xFF, c.out.getvalue(), c.err.getvalue()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        chunks = []
        while chunk := self.request.recv(65536):
            chunks.append(chunk)
        status, out, err = answer(b"".join(chunks))
        self.request.sendall(b"".join(netstring(x.encode("utf-8", "surrogateescape"))
                                      for x in (str(status), out, err)))


# A thread per call: osascript's shell calls networksetup back while its own call waits.
class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


if __name__ == "__main__":
    path = sys.argv[1]
    with Server(path + ".new", Handler) as server:
        os.rename(path + ".new", path)
        server.serve_forever()
