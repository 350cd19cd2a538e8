# macOS osascript, for one statement only: -e 'do shell script "TEXT" with administrator privileges'.
# The AppleScript string is read back as AppleScript would and the text run by /bin/sh as the
# administrator (TORMEL_SHIM_ADMIN=1 for the networksetup stand-in). osascript.json {"cancel": true}
# answers as a dismissed authorisation dialog.
import subprocess

PREFIX, SUFFIX = 'do shell script "', '" with administrator privileges'


def main(c):
    c.log()
    a = c.args
    if len(a) != 2 or a[0] != "-e" or not a[1].startswith(PREFIX) or not a[1].endswith(SUFFIX):
        c.die("usage: osascript (shim): unsupported arguments %r" % a, 64)

    literal = a[1][len(PREFIX):-len(SUFFIX)]
    text, i = [], 0
    while i < len(literal):
        ch = literal[i]
        if ch == '"':
            c.die("0:0: syntax error: unescaped double quote in the string. (-2741)", 1)
        if ch == "\\":
            i += 1
            if i == len(literal) or literal[i] not in '\\"':
                c.die("0:0: syntax error: unsupported escape in the string. (-2741)", 1)
            ch = literal[i]
        text.append(ch)
        i += 1

    if c.load("osascript.json", {}).get("cancel"):
        c.die("0:%d: execution error: User canceled. (-128)" % len(a[1]), 1)
    p = subprocess.run(["/bin/sh", "-c", "".join(text)], env=dict(c.env, TORMEL_SHIM_ADMIN="1"),
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    c.out.write(p.stdout)
    return p.returncode
