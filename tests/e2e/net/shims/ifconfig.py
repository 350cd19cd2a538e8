# macOS ifconfig, the two forms the core uses, on Linux with ip.
import ipaddress


def main(c):
    c.log()
    a = c.args
    if len(a) == 5 and a[1] == "inet" and a[4] == "alias":
        iface, local, dest = a[0], a[2], a[3]
        try:
            ipaddress.IPv4Address(local)
            ipaddress.IPv4Address(dest)
        except ValueError:
            c.die("ifconfig: %s: bad value" % local)
        if local == dest:
            c.run(["ip", "addr", "add", local + "/32", "dev", iface])
        else:
            c.run(["ip", "addr", "add", local, "peer", dest, "dev", iface])
    elif len(a) == 4 and a[1] == "mtu" and a[3] == "up" and a[2].isdigit():
        c.run(["ip", "link", "set", "dev", a[0], "mtu", a[2], "up"])
    else:
        c.die("usage: ifconfig (shim): unsupported arguments %r" % a, 64)
