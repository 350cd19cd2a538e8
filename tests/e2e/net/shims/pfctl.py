# macOS pfctl: references ("-E"/"-X", kept in pf.json) and anchors, whose rules are translated to an
# nftables table of their own. Only the rule forms the kill switch writes are understood; any other
# line is a syntax error, as it would be for a rule pf could not read.
import ipaddress
import random
import re

IFNAME = r"[A-Za-z0-9][A-Za-z0-9._-]{0,14}"


def table(anchor):
    return "pf_" + re.sub(r"[^A-Za-z0-9]", "_", anchor)


def linux_if(name):
    return "lo" if name == "lo0" else name


def translate(c, rules):
    """The rules as nft statements of an output chain: pf's quick passes first, the block last."""
    accept, block = [], False
    for n, line in enumerate(rules.splitlines(), 1):
        m = None
        if line == "block drop out all":
            block = True
        elif re.fullmatch(r"set skip on (%s)" % IFNAME, line):
            pass  # read, but pf applies options from the main ruleset only, never from an anchor
        elif line == "pass out quick proto udp from any port 68 to any port 67":
            accept.append("udp sport 68 udp dport 67 accept")
        elif (m := re.fullmatch(r"pass out quick to (\S+)", line)):
            try:
                ip = ipaddress.ip_address(m.group(1))
            except ValueError:
                c.die("stdin:%d: syntax error" % n)
            if str(ip) != m.group(1):
                c.die("stdin:%d: not canonical: %s" % (n, m.group(1)))
            accept.append("%s daddr %s accept" % ("ip" if ip.version == 4 else "ip6", ip))
        elif (m := re.fullmatch(r"pass out quick on (%s) all" % IFNAME, line)):
            accept.append('oifname "%s" accept' % linux_if(m.group(1)))
        elif (m := re.fullmatch(r"pass out quick on (%s) proto \{ tcp udp \} all user ([0-9]+)" % IFNAME, line)):
            accept.append('oifname "%s" meta l4proto { tcp, udp } meta skuid %s accept'
                          % (linux_if(m.group(1)), m.group(2)))
        else:
            c.die("stdin:%d: syntax error" % n)
    return accept + (["drop"] if block else [])


def main(c):
    c.log()
    a = c.args
    if a == ["-E"]:
        pf = c.load("pf.json", {"tokens": []})
        token = str(random.randint(10**17, 10**18))
        pf["tokens"].append(token)
        c.save("pf.json", pf)
        c.err.write("No ALTQ support in kernel\nALTQ related functions disabled\npf enabled\nToken : %s\n" % token)
    elif len(a) == 2 and a[0] == "-X":
        pf = c.load("pf.json", {"tokens": []})
        if a[1] not in pf["tokens"]:
            c.die("pfctl: DIOCSTOPREF: Invalid argument")
        pf["tokens"].remove(a[1])
        c.save("pf.json", pf)
        c.err.write("pf disabled\n" if not pf["tokens"] else "")
    elif len(a) == 4 and a[0] == "-a" and a[2:] == ["-f", "-"]:
        body = "\n".join("    " + s + ";" for s in translate(c, c.stdin))
        t = table(a[1])
        # One transaction: the anchor's old rules are replaced, never left half-loaded.
        c.run(["nft", "-f", "-"], stdin="table inet %s\ndelete table inet %s\n"
              "table inet %s {\n  chain out {\n    type filter hook output priority 0; policy accept;\n%s\n  }\n}\n"
              % (t, t, t, body))
    elif len(a) == 4 and a[0] == "-a" and a[2:] == ["-F", "all"]:
        t = table(a[1])
        c.run(["nft", "-f", "-"], stdin="table inet %s\ndelete table inet %s\n" % (t, t))
        c.err.write("rules cleared\nnat cleared\n0 tables deleted.\n")
    else:
        c.die("usage: pfctl (shim): unsupported arguments %r" % a, 64)
