# macOS route, the forms the core uses, on Linux with ip.
import ipaddress
import json


def main(c):
    c.log()
    a = c.args

    def host_prefix(h):
        try:
            ip = ipaddress.ip_address(h)
        except ValueError:
            c.die("route: bad address: %s" % h, 68)
        return ("-4", h + "/32") if ip.version == 4 else ("-6", h + "/128")

    if a == ["-n", "get", "default"]:
        routes = json.loads(c.run(["ip", "-j", "-4", "route", "show", "default"]) or "[]")
        if not routes:
            c.die("route: writing to routing socket: not in table")
        r = routes[0]
        c.out.write("   route to: default\n")
        c.out.write("destination: default\n")
        c.out.write("       mask: default\n")
        if "gateway" in r:
            c.out.write("    gateway: %s\n" % r["gateway"])
        c.out.write("  interface: %s\n" % r.get("dev", ""))
        c.out.write("      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n")
    elif len(a) == 5 and a[:3] == ["-n", "add", "-host"]:
        family, prefix = host_prefix(a[3])
        c.run(["ip", family, "route", "add", prefix, "via", a[4]])
        c.out.write("add host %s: gateway %s\n" % (a[3], a[4]))
    elif len(a) == 4 and a[:3] == ["-n", "delete", "-host"]:
        family, prefix = host_prefix(a[3])
        c.run(["ip", family, "route", "del", prefix])
        c.out.write("delete host %s\n" % a[3])
    elif len(a) in (6, 7) and a[:2] == ["-n", "add"] and a[-4] == "-net" and a[-2] == "-interface":
        inet6 = len(a) == 7
        if inet6 and a[2] != "-inet6":
            c.die("usage: route (shim): unsupported arguments %r" % a, 64)
        try:
            net = ipaddress.ip_network(a[-3])
        except ValueError:
            c.die("route: bad address: %s" % a[-3], 68)
        if (net.version == 6) != inet6:
            c.die("route: bad address: %s" % a[-3], 68)
        c.run(["ip", "-6" if inet6 else "-4", "route", "add", a[-3], "dev", a[-1]])
        c.out.write("add net %s: gateway %s\n" % (a[-3], a[-1]))
    else:
        c.die("usage: route (shim): unsupported arguments %r" % a, 64)
