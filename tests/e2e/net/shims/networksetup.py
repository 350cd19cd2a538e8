# macOS networksetup: the network services with their DNS, IPv6 and proxy settings, kept in
# services.json as [{"name", "enabled", "dns": [...], "ipv6": "Automatic"|"Off", "web", "secure", "socks":
# {"enabled", "server", "port"}, "auto": {"enabled", "url"}, "bypass": [...]}] (the proxy keys may be
# left out: no proxy). A service may carry "failGet" or "failSetV6" to make those commands fail, as a
# broken system service would, or "needsAdmin" to refuse proxy changes except under the osascript
# stand-in's administrator prompt (TORMEL_SHIM_ADMIN=1).
import ipaddress

PROXY_GET = {"-getwebproxy": "web", "-getsecurewebproxy": "secure", "-getsocksfirewallproxy": "socks"}
PROXY_SET = {"-setwebproxy": "web", "-setsecurewebproxy": "secure", "-setsocksfirewallproxy": "socks"}
PROXY_STATE = {"-setwebproxystate": "web", "-setsecurewebproxystate": "secure",
               "-setsocksfirewallproxystate": "socks"}


def proxy(s, kind):
    return s.setdefault(kind, {"enabled": False, "server": "", "port": 0})


def main(c):
    c.log()
    a = c.args
    services = c.load("services.json", [])

    def say(line):
        c.out.write(line + "\n")

    def find(name):
        for s in services:
            if s["name"] == name:
                return s
        say("%s is not a recognized network service." % name)
        c.die("** Error: The parameters were not valid.", 4)

    def change(name):
        s = find(name)
        if s.get("needsAdmin") and c.env.get("TORMEL_SHIM_ADMIN") != "1":
            c.die("** Error: Command requires admin privileges.", 14)
        return s

    def on_off(v):
        if v not in ("on", "off"):
            c.die("** Error: %s must be on or off." % v, 4)
        return v == "on"

    if a == ["-listallnetworkservices"]:
        say("An asterisk (*) denotes that a network service is disabled.")
        for s in services:
            say(("" if s.get("enabled", True) else "*") + s["name"])
        return
    if len(a) == 2 and a[0] == "-getdnsservers":
        s = find(a[1])
        if s.get("failGet"):
            c.die("** Error: Unable to read the DNS configuration.", 10)
        if not s["dns"]:
            say("There aren't any DNS Servers set on %s." % s["name"])
        for d in s["dns"]:
            say(d)
        return
    if len(a) == 2 and a[0] in PROXY_GET:
        p = proxy(find(a[1]), PROXY_GET[a[0]])
        say("Enabled: %s" % ("Yes" if p["enabled"] else "No"))
        say("Server: %s" % p["server"])
        say("Port: %d" % p["port"])
        say("Authenticated Proxy Enabled: 0")
        return
    if len(a) == 2 and a[0] == "-getautoproxyurl":
        auto = find(a[1]).get("auto", {})
        say("URL: %s" % (auto.get("url") or "(null)"))
        say("Enabled: %s" % ("Yes" if auto.get("enabled") else "No"))
        return
    if len(a) == 2 and a[0] == "-getproxybypassdomains":
        s = find(a[1])
        if not s.get("bypass"):
            say("There aren't any bypass domains set on %s." % s["name"])
        for d in s.get("bypass", []):
            say(d)
        return

    # The rest change a service, then save them all.
    if len(a) >= 3 and a[0] == "-setdnsservers":
        s = find(a[1])
        servers = a[2:]
        if servers == ["Empty"]:
            servers = []
        for d in servers:
            try:
                ipaddress.ip_address(d)
            except ValueError:
                c.die("%s is not a valid IP address." % d, 4)
        s["dns"] = servers
    elif len(a) == 2 and a[0] in ("-setv6off", "-setv6automatic"):
        s = find(a[1])
        if s.get("failSetV6"):
            c.die("** Error: Unable to change the IPv6 configuration.", 10)
        s["ipv6"] = "Off" if a[0] == "-setv6off" else "Automatic"
    elif len(a) in (5, 4) and a[0] in PROXY_SET:
        s = change(a[1])
        if not a[3].isdigit():
            c.die("** Error: %s is not a valid port." % a[3], 4)
        if len(a) == 5 and a[4] not in ("on", "off"):
            c.die("** Error: authenticated must be on or off.", 4)
        s[PROXY_SET[a[0]]] = {"enabled": True, "server": a[2], "port": int(a[3])}
    elif len(a) == 3 and a[0] in PROXY_STATE:
        s = change(a[1])
        proxy(s, PROXY_STATE[a[0]])["enabled"] = on_off(a[2])
    elif len(a) >= 3 and a[0] == "-setproxybypassdomains":
        s = change(a[1])
        s["bypass"] = [] if a[2:] == ["Empty"] else a[2:]
    elif len(a) == 3 and a[0] == "-setautoproxyurl":
        s = change(a[1])
        s["auto"] = {"enabled": True, "url": a[2]}
    elif len(a) == 3 and a[0] == "-setautoproxystate":
        s = change(a[1])
        s.setdefault("auto", {"enabled": False, "url": ""})["enabled"] = on_off(a[2])
    else:
        c.die("usage: networksetup (shim): unsupported arguments %r" % a, 64)
    c.save("services.json", services)
