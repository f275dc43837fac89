#!/usr/bin/python3
"""Stand-ins for the FreeBSD programs the daemon runs: pfctl, kldload, sysctl, netstat, route
and ifconfig; and ps, which shows only what runs on this host.

Every program keeps its state under one directory ($ZELKOR_HOST_STATE, else
/run/zelkor-host/state, where tests/host/enter mounts it), appends its argument vector to
calls.log there, and can be told to fail through the file "failures" there. See README.md.

Usage: standin.py PROGRAM [ARGS...]
       standin.py --serve SOCKET

With --serve, the stand-ins answer on the Unix socket SOCKET (standin-client.c, which
tests/host/enter links as the programs): "ready" on standard output once it listens, then one
thread per call, for as long as any other process runs in the server's mount namespace (a daemon
started again in a host keeps it).
"""

import fcntl
import fnmatch
import getopt
import json
import os
import re
import select
import signal
import sys
import threading
import time

DEFAULT_STATE = "/run/zelkor-host/state"


class Call(threading.local):
    """What one call runs with. The server answers each call in a thread of its own: a process
    per call cost more than the call itself (the copy of the server's pages, and their faults)."""
    state = os.environ.get("ZELKOR_HOST_STATE") or DEFAULT_STATE
    cwd = None  # the caller's working directory (None: this process's)
    lock = None  # held while a stand-in reads and changes the state
    client = None  # the connection of a served call
    endless = False  # the call prints its output again and again (the failure CODE "endless")
    leave = False  # the call leaves a process holding its standard streams (the failure CODE "leave")
    stdin, stdout, stderr = sys.stdin, sys.stdout, sys.stderr


CALL = Call()


class CallerGone(Exception):
    """The caller of a served call was killed while the call waited: nobody takes its answer."""


# --- shared --------------------------------------------------------------------------------------

def path(*parts):
    return os.path.join(CALL.state, *parts)


def read_text(p, default=None):
    try:
        with open(p, encoding="utf-8", errors="surrogateescape") as f:
            return f.read()
    except FileNotFoundError:
        return default


def write_text(p, text):
    os.makedirs(os.path.dirname(p), exist_ok=True)
    tmp = p + ".tmp"
    with open(tmp, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text)
    os.replace(tmp, p)


def read_json(p, default):
    text = read_text(p)
    return default if text is None or not text.strip() else json.loads(text)


def write_json(p, value):
    write_text(p, json.dumps(value, indent=2, sort_keys=True) + "\n")


def record_call(program, args):
    with open(path("calls.log"), "a", encoding="utf-8") as f:
        f.write(json.dumps([program] + list(args)) + "\n")


class Exit(Exception):
    def __init__(self, code, stderr="", stdout=""):
        super().__init__(code)
        self.code, self.stderr, self.stdout = code, stderr, stdout


LISTING_GARBAGE = "### not a listing ###\n"  # what a lying program prints (CODE "garbage")
ONCE = "once:"  # a CODE so written applies to one call, and its line is used up


def use_up(rule):
    """Removes the line `rule` (stripped) from "failures"; False when another call took it first."""
    with open(path(".failures.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        lines = read_text(path("failures"), "").splitlines(keepends=True)
        for i, line in enumerate(lines):
            if line.strip() == rule:
                write_text(path("failures"), "".join(lines[:i] + lines[i + 1:]))
                return True
    return False


def failure_rule(op, subject):
    """The first line of "failures" that names `op` and matches `subject`, split into its parts.
    A line whose CODE is "once:CODE" applies once, as CODE: the call that matches it removes it."""
    text = read_text(path("failures"), "")
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split(None, 3)
        if len(parts) < 3:
            continue
        if parts[0] == op and fnmatch.fnmatchcase(subject, parts[1]):
            if parts[2].startswith(ONCE):
                if not use_up(line):
                    continue
                parts[2] = parts[2][len(ONCE):]
            return parts
    return None


def check_failure(op, subject):
    """Applies the first line of "failures" that names `op` and matches `subject`.

    A line is: OP PATTERN CODE [STANDARD ERROR TEXT]; PATTERN is a shell glob ("*" for any),
    CODE an exit code, "hang" (sleep until killed), "wait=SECONDS" (take that long, then do the
    call's work as if no line had matched), "hold" (wait until that line is no longer the one
    that applies, then the same), "garbage" / "empty" (exit 0 having done nothing, printing a
    line that is no listing / nothing at all), "endless" (do the call's work, then print its
    standard output again and again until the caller is gone) or "leave" (do the call's work and
    exit, leaving a process that holds the standard output and error, see leave_holder); "\\n" in
    the text is a line feed.
    """
    parts = failure_rule(op, subject)
    if parts is not None:
        check_failure_parts(op, subject, parts)


def check_failure_parts(op, subject, parts):
    """check_failure with the rule that applies, found already."""
    if parts is not None:
        code = parts[2]
        if code == "hold":
            # Announced like a hang; the test changes the host meanwhile and then lets the call go.
            with open(path("hangs.log"), "a", encoding="utf-8") as log:
                log.write(json.dumps([op, subject]) + "\n")
            if CALL.lock is not None:
                fcntl.flock(CALL.lock, fcntl.LOCK_UN)
            while (failure_rule(op, subject) or [None] * 3)[2] == "hold":
                if CALL.client is None:
                    time.sleep(0.05)
                elif select.select([CALL.client], [], [], 0.05)[0]:
                    raise CallerGone()  # its end of the connection closed
            if CALL.lock is not None:
                fcntl.flock(CALL.lock, fcntl.LOCK_EX)
            return
        if code == "endless":
            CALL.endless = True
            return
        if code == "leave":
            CALL.leave = True
            return
        if code.startswith("wait="):
            # A slow call: the other stand-ins go on meanwhile.
            if CALL.lock is not None:
                fcntl.flock(CALL.lock, fcntl.LOCK_UN)
            time.sleep(float(code[len("wait="):]))
            if CALL.lock is not None:
                fcntl.flock(CALL.lock, fcntl.LOCK_EX)
            return
        if code == "hang":
            # Announced, so that a test waits for the hang itself rather than for the process.
            with open(path("hangs.log"), "a", encoding="utf-8") as log:
                log.write(json.dumps([op, subject]) + "\n")
            if CALL.lock is not None:
                fcntl.flock(CALL.lock, fcntl.LOCK_UN)  # let the other stand-ins go on meanwhile
            if CALL.client is not None:
                CALL.client.recv(1)  # until the caller is killed: its end of the connection closes
                raise CallerGone()
            while True:
                time.sleep(3600)
        if code in ("garbage", "empty"):
            # A program that lies: it ends well, printing no listing (or nothing) and doing nothing.
            raise Exit(0, "", LISTING_GARBAGE if code == "garbage" else "")
        message = parts[3].replace("\\n", "\n") if len(parts) > 3 else f"standin: {op} {subject} failed"
        raise Exit(int(code), message + ("" if message.endswith("\n") else "\n"))


# --- pf rule text --------------------------------------------------------------------------------

RULE_KEYWORDS = {
    "set", "scrub", "table", "anchor", "nat-anchor", "rdr-anchor", "binat-anchor", "load", "nat",
    "no", "rdr", "binat", "pass", "block", "match", "antispoof", "altq", "queue", "ether", "include",
}
FILTER_KEYWORDS = ("pass", "block", "match", "scrub", "antispoof", "anchor")
TRANSLATION_KEYWORDS = ("nat", "rdr", "binat", "nat-anchor", "rdr-anchor", "binat-anchor")
MACRO = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*\s*=")
TABLE = re.compile(r"^table\s+<([^>]+)>(.*)$")


def statements(text):
    """(first line number, statement) pairs: comments dropped, "\\" continuations and lines
    inside an open "{" joined, white space collapsed."""
    out, buf, start, depth = [], "", 0, 0
    for number, raw in enumerate(text.split("\n"), 1):
        line = raw.split("#", 1)[0].rstrip()
        if not buf:
            start = number
        cont = line.endswith("\\")
        if cont:
            line = line[:-1]
        buf += " " + line
        depth += line.count("{") - line.count("}")
        if cont or depth > 0:
            continue
        stmt = " ".join(buf.split())
        if stmt:
            out.append((start, stmt))
        buf, depth = "", 0
    if buf.strip():
        out.append((start, " ".join(buf.split())))
    return out


def syntax_errors(file, text):
    errors = []
    for number, stmt in statements(text):
        word = stmt.split()[0]
        ok = (word in RULE_KEYWORDS or MACRO.match(stmt)) and stmt.count("{") == stmt.count("}") \
            and stmt.count('"') % 2 == 0
        if word == "no" and not re.match(r"^no (nat|rdr|binat)\b", stmt):
            ok = False
        if not ok:
            errors.append(f"{file}:{number}: syntax error")
    return errors


def is_translation(stmt):
    word = stmt.split()[0]
    return word in TRANSLATION_KEYWORDS or re.match(r"^no (nat|rdr|binat)\b", stmt) is not None


def listed_rules(text, translation):
    """The rules of one listing, as pfctl shows them."""
    rules = []
    for _, stmt in statements(text):
        if translation != is_translation(stmt):
            continue
        if not translation and not stmt.startswith(FILTER_KEYWORDS):
            continue
        if re.match(r'^(nat-|rdr-|binat-)?anchor "[^"]*"$', stmt):
            stmt += " all"
        rules.append(stmt)
    return rules


def table_definitions(text):
    tables = {}
    for _, stmt in statements(text):
        m = TABLE.match(stmt)
        if not m:
            continue
        body = re.search(r"\{(.*)\}", m.group(2))
        tables[m.group(1)] = addresses(body.group(1)) if body else []
    return tables


def addresses(text):
    out = []
    for line in text.split("\n"):
        out.extend(w for w in re.split(r"[\s,]+", line.split("#", 1)[0]) if w)
    return out


# --- pfctl ---------------------------------------------------------------------------------------

def anchor_file(anchor):
    return path("pf", "anchors", anchor.replace("/", "%2F") + ".conf")


def ruleset_text(anchor):
    return read_text(path("pf", "main.conf") if not anchor else anchor_file(anchor), "")


def tables_file():
    return path("pf", "tables.json")


def rule_counter_lines(anchor, rule):
    """pfctl's counter lines, in its own widths ("  [ Evaluations: %-8llu  Packets: %-8llu  Bytes:
    %-10llu  States: %-6ju]"): a count longer than its column pushes the rest on, and from six
    digits on the states meet the bracket."""
    counters = read_json(path("counters.json"), {}).get("rules", {}).get(anchor or "", {}).get(rule, {})
    e, p, b, s = (int(counters.get(k, 0)) for k in ("evaluations", "packets", "bytes", "states"))
    created = int(counters.get("creations", s))
    return [f"  [ Evaluations: {e:<8d}  Packets: {p:<8d}  Bytes: {b:<10d}  States: {s:<6d}]",
            f"  [ Inserted: uid 0 pid 4242 State Creations: {created:<6d}]"]


def show_rules(anchor, translation, verbose):
    lines = []
    for rule in listed_rules(ruleset_text(anchor), translation):
        lines.append(rule)
        if verbose:
            lines.extend(rule_counter_lines(anchor, rule))
    return "".join(line + "\n" for line in lines)


def show_table(anchor, table, verbose):
    tables = read_json(tables_file(), {})
    if table not in tables.get(anchor, {}):
        raise Exit(1, "pfctl: Table does not exist.\n")
    counters = read_json(path("counters.json"), {}).get("tables", {}).get(anchor, {}).get(table, {})
    out = []
    for addr in tables[anchor][table]:
        out.append(f"   {addr}")
        if not verbose:
            continue
        c = counters.get(addr, {})
        out.append("\tCleared:     Thu Jan  1 00:00:00 1970")
        for label, key in (("In/Block:", None), ("In/Pass:", "in"), ("In/XPass:", None),
                           ("Out/Block:", None), ("Out/Pass:", "out"), ("Out/XPass:", None)):
            packets = int(c.get(f"{key}_packets", 0)) if key else 0
            nbytes = int(c.get(f"{key}_bytes", 0)) if key else 0
            out.append(f"\t{label:<12} [ Packets: {packets:<18d} Bytes: {nbytes:<18d} ]")
    return "".join(line + "\n" for line in out)


def state_blocks():
    """The state dump split into blocks: a state line and its indented lines."""
    blocks = []
    for line in read_text(path("pf", "states"), "").splitlines():
        if line[:1].isspace() and blocks:
            blocks[-1].append(line)
        elif line.strip():
            blocks.append([line])
    return blocks


def state_id(block):
    for line in block[1:]:
        m = re.match(r"^\s*id: (\S+) creatorid: (\S+)", line)
        if m:
            return m.group(1), m.group(2)
    return None


def kill_states(keys):
    if len(keys) != 2 or keys[0] != "id":
        check_failure("kill-states", " ".join(keys))
        return "killed 0 states\n"
    wanted = keys[1]
    check_failure("kill-state", wanted)
    kept, killed = [], 0
    for block in state_blocks():
        ids = state_id(block)
        if ids and wanted in (f"{ids[0]}/{ids[1]}", ids[0]):
            killed += 1
        else:
            kept.append(block)
    write_text(path("pf", "states"), "".join(line + "\n" for block in kept for line in block))
    return f"killed {killed} states\n"


def load_ruleset(anchor, file, text):
    if anchor:
        write_text(anchor_file(anchor), text)
    else:
        write_text(path("pf", "main.conf"), text)
    defined = table_definitions(text)
    if defined:
        tables = read_json(tables_file(), {})
        tables.setdefault(anchor, {}).update(defined)
        write_json(tables_file(), tables)


def read_rule_file(file):
    if file == "-":
        return CALL.stdin.read()
    text = read_text(file if CALL.cwd is None else os.path.join(CALL.cwd, file))
    if text is None:
        raise Exit(1, f"pfctl: {file}: No such file or directory\n")
    return text


def pfctl(args):
    try:
        opts, rest = getopt.getopt(args, "a:f:t:T:s:k:K:F:nvedqr")
    except getopt.GetoptError as e:
        raise Exit(64, f"pfctl: {e}\n")
    anchor, file, table, tcmd, show, flush = "", None, None, None, None, None
    kills, src_kills, check_only, verbose = [], [], False, 0
    enable = disable = False
    for o, v in opts:
        if o == "-a": anchor = v
        elif o == "-f": file = v
        elif o == "-t": table = v
        elif o == "-T": tcmd = v
        elif o == "-s": show = v
        elif o == "-k": kills.append(v)
        elif o == "-K": src_kills.append(v)
        elif o == "-F": flush = v
        elif o == "-n": check_only = True
        elif o == "-v": verbose += 1
        elif o == "-e": enable = True
        elif o == "-d": disable = True
    enabled_flag = path("pf", "enabled")

    if enable:
        check_failure("enable", "")
        if os.path.exists(enabled_flag):
            raise Exit(1, "pfctl: pf already enabled\n")
        write_text(enabled_flag, "")
        return "", "pf enabled\n"
    if disable:
        check_failure("disable", "")
        if not os.path.exists(enabled_flag):
            raise Exit(1, "pfctl: pf not enabled\n")
        os.unlink(enabled_flag)
        return "", "pf disabled\n"

    if table is not None and tcmd is not None:
        tables = read_json(tables_file(), {})
        in_anchor = tables.setdefault(anchor, {})
        if tcmd == "show":
            check_failure("table-show", table)
            return show_table(anchor, table, verbose), ""
        if tcmd == "replace":
            check_failure("table-replace", table)
            new = addresses(read_rule_file(file)) if file else list(rest)
            created = table not in in_anchor
            in_anchor[table] = new
            write_json(tables_file(), tables)
            return "", ("1 table created.\n" if created else "") + f"{len(new)} addresses added.\n"
        if tcmd == "kill":
            check_failure("table-kill", table)
            gone = in_anchor.pop(table, None) is not None
            write_json(tables_file(), tables)
            return "", f"{1 if gone else 0} tables deleted.\n"
        if tcmd in ("add", "delete"):
            check_failure(f"table-{tcmd}", table)
            current = in_anchor.setdefault(table, [])
            for a in rest:
                if tcmd == "add" and a not in current:
                    current.append(a)
                if tcmd == "delete" and a in current:
                    current.remove(a)
            write_json(tables_file(), tables)
            return "", f"{len(rest)}/{len(rest)} addresses {tcmd}ed.\n"
        raise Exit(64, f"standin pfctl: unsupported table command {tcmd}\n")

    if file is not None:
        op = ("check" if check_only else "load") + ("-anchor" if anchor else "")
        check_failure(op, anchor if anchor else file)
        text = read_rule_file(file)
        errors = syntax_errors(file, text)
        if errors:
            raise Exit(1, "".join(e + "\n" for e in errors)
                       + "pfctl: Syntax error in config file: pf rules not loaded\n")
        if not check_only:
            load_ruleset(anchor, file, text)
        return "", ""

    if show is not None:
        if show in ("rules", "r"):
            check_failure("show-rules", anchor)
            return show_rules(anchor, False, verbose), ""
        if show in ("nat", "n"):
            check_failure("show-nat", anchor)
            return show_rules(anchor, True, verbose), ""
        if show in ("state", "states", "s"):
            check_failure("show-states", "")
            blocks = state_blocks()
            lines = [line for b in blocks for line in (b if verbose >= 2 else b[:1])]
            return "".join(line + "\n" for line in lines), ""
        if show in ("info", "i"):
            check_failure("show-info", "")
            on = "Enabled" if os.path.exists(enabled_flag) else "Disabled"
            return (f"Status: {on} for 0 days 00:00:00           Debug: Urgent\n\n"
                    "State Table                          Total             Rate\n"
                    f"  {'current entries':<25} {len(state_blocks()):>14} {'':>14}\n"
                    "  searches                               0            0.0/s\n"), ""
        if show in ("Tables", "T"):
            tables = read_json(tables_file(), {})
            return "".join(f"{t}\n" for t in sorted(tables.get(anchor, {}))), ""
        raise Exit(64, f"standin pfctl: unsupported listing -s {show}\n")

    if kills:
        return "", kill_states(kills)
    if src_kills:
        check_failure("kill-src-nodes", src_kills[-1])
        return "", f"killed 0 src nodes from {len(src_kills) - 1} sources and 1 destinations\n"

    if flush is not None:
        check_failure("flush", anchor)
        if flush in ("rules", "r", "nat", "n", "all", "a"):
            load_ruleset(anchor, None, "")
        if flush in ("Tables", "T", "all", "a"):
            tables = read_json(tables_file(), {})
            tables.pop(anchor, None)
            write_json(tables_file(), tables)
        return "", ""

    raise Exit(64, f"standin pfctl: unsupported arguments: {' '.join(args)}\n")


# --- kldload, sysctl, netstat --------------------------------------------------------------------

def kldload(args):
    quiet = "-n" in args
    names = [a for a in args if not a.startswith("-")]
    if not names:
        raise Exit(1, "usage: kldload [-nqv] file ...\n")
    loaded = set(read_text(path("kld"), "").split())
    for name in names:
        check_failure("kldload", name)
        if name in loaded:
            if quiet:
                continue
            raise Exit(1, f"kldload: can't load {name}: module already loaded or in kernel\n")
        loaded.add(name)
    write_text(path("kld"), "".join(n + "\n" for n in sorted(loaded)))
    return "", ""


CARP_OIDS = {"net.inet.carp.demotion", "net.inet.carp.preempt"}


def sysctl(args):
    values_only = "-n" in args
    values = read_json(path("sysctl.json"), {})
    if "carp" in read_text(path("kld"), "").split():
        for oid in CARP_OIDS:
            values.setdefault(oid, "0")
    out = []
    for arg in (a for a in args if not a.startswith("-")):
        name, eq, value = arg.partition("=")
        check_failure("sysctl", name)
        if eq and name == "net.inet.carp.demotion":
            # The kernel adds a written value to its demotion counter, never below 0.
            if name not in values:
                raise Exit(1, f"sysctl: unknown oid '{name}'\n")
            old = values[name]
            values[name] = str(max(0, int(old) + int(value)))
            out.append(f"{name}: {old} -> {values[name]}")
        elif eq:
            old = values.get(name, "0")
            values[name] = value
            out.append(f"{name}: {old} -> {value}")
        elif name in values:
            out.append(values[name] if values_only else f"{name}: {values[name]}")
        else:
            raise Exit(1, f"sysctl: unknown oid '{name}'\n")
    write_json(path("sysctl.json"), values)
    return "".join(line + "\n" for line in out), ""


def netstat(args):
    """`netstat -bi [-W] -f link` (the flags in any grouping) as FreeBSD prints it: the name column
    five wide and names cut to it unless -W is given, and a '*' after the name of an interface
    that is down (cut too when the name fills the column); an Address column left blank for an
    entry whose "mac" is empty. `netstat -rn[W] -f inet`: the IPv4 routing table (netstat_routes)."""
    check_failure("netstat", " ".join(args))
    flags, family, i = set(), None, 0
    while i < len(args):
        if args[i] == "-f" and i + 1 < len(args):
            family = args[i + 1]
            i += 2
        elif args[i].startswith("-") and len(args[i]) > 1 and args[i] != "-f":
            flags.update(args[i][1:])
            i += 1
        else:
            break
    if i == len(args) and family == "inet" and {"r", "n"} <= flags <= {"r", "n", "W"}:
        return netstat_routes("W" in flags), ""
    if i != len(args) or family != "link" or not {"b", "i"} <= flags or not flags <= {"b", "i", "W"}:
        raise Exit(64, f"standin netstat: unsupported arguments: {' '.join(args)}\n")
    fixed = read_text(path("netstat-link.txt"))
    if fixed is not None:
        return fixed, ""
    width = 16 if "W" in flags else 5  # IFNAMSIZ with -W
    interfaces = read_json(path("interfaces.json"), {"lo0": {"mtu": 16384}})
    lines = [f"{'Name':<{width}.{width}} {'Mtu':>5} {'Network':<13} {'Address':<17} {'Ipkts':>8} {'Ierrs':>5}"
             f" {'Idrop':>5} {'Ibytes':>10} {'Opkts':>8} {'Oerrs':>5} {'Obytes':>10} {'Coll':>5}"]
    for index, (name, i) in enumerate(sorted(interfaces.items()), 1):
        shown = name if i.get("up", True) else name + "*"
        mac = i.get("mac", name if name.startswith("lo") else "00:00:00:00:00:00")
        lines.append(f"{shown:<{width}.{width}} {int(i.get('mtu', 1500)):>5} {'<Link#%d>' % index:<13} {mac:<17} "
                     f"{int(i.get('ipkts', 0)):>8} {0:>5} {int(i.get('idrop', 0)):>5}"
                     f" {int(i.get('ibytes', 0)):>10} {int(i.get('opkts', 0)):>8} {0:>5}"
                     f" {int(i.get('obytes', 0)):>10} {0:>5}")
    return "".join(line + "\n" for line in lines), ""


# --- route ---------------------------------------------------------------------------------------

def netstat_routes(wide):
    """FreeBSD's IPv4 routing table (`netstat -rn[W] -f inet`): one line for each path, so a network
    routed through two gateways is listed twice; the default route as "default", a host route
    without its prefix length, and a route through an interface with its link as the gateway and
    no G flag. Without -W the addresses are cut to their 18 columns and Nhop# and Mtu are left out."""
    def row(destination, gateway, flags, nhop, mtu, netif, expire=""):
        if wide:
            return (f"{destination:<18} {gateway:<18} {flags:<6} {nhop:>6} {mtu:>6} {netif:>10} {expire}").rstrip()
        return f"{destination:<18.18} {gateway:<18.18} {flags:<6} {netif:>8} {expire}".rstrip()
    def order(entry):  # the kernel's walk: by address, then the shorter prefix first
        address, _, length = entry[0].partition("/")
        return [int(part) for part in address.split(".")] + [int(length or 32)]
    paths = [("127.0.0.1/32", "", 16384, "lo0")]
    paths += [(r["network"], r["gateway"], 1500, "em0") for r in read_json(path("routes.json"), [])]
    lines = ["Routing tables", "", "Internet:", row("Destination", "Gateway", "Flags", "Nhop#", "Mtu", "Netif", "Expire")]
    for index, (network, gateway, mtu, netif) in enumerate(sorted(paths, key=order), 1):
        shown = "default" if network == "0.0.0.0/0" else network[:-3] if network.endswith("/32") else network
        flags = ("UG" if gateway else "U") + ("H" if network.endswith("/32") else "") + ("S" if netif != "lo0" else "")
        lines.append(row(shown, gateway or ("link#2" if netif == "lo0" else "link#1"), flags, index, mtu, netif))
    return "".join(line + "\n" for line in lines)


def multipath():
    """FreeBSD 13 and later route with several paths per network unless net.route.multipath=0."""
    return str(read_json(path("sysctl.json"), {}).get("net.route.multipath", "1")) != "0"


def route_get(network):
    check_failure("route-get", network)
    present = [r for r in read_json(path("routes.json"), []) if r["network"] == network]
    if not present:
        raise Exit(1, "route: route has not been found\n")
    address, _, length = network.partition("/")
    bits = (0xffffffff << (32 - int(length or 32))) & 0xffffffff
    mask = ".".join(str((bits >> s) & 0xff) for s in (24, 16, 8, 0))
    # Of a network with several paths the kernel answers with one of them.
    gateway = present[0]["gateway"]
    lines = [f"   route to: {address}", f"destination: {address}", f"       mask: {mask}"]
    if gateway:
        lines.append(f"    gateway: {gateway}")
    lines += ["        fib: 0", "  interface: em0",
              f"      flags: <UP,{'GATEWAY,' if gateway else ''}DONE,STATIC>",
              " recvpipe  sendpipe  ssthresh  rtt,msec    mtu        weight    expire",
              "       0         0         0         0      1500         1         0"]
    return "".join(line + "\n" for line in lines), ""


def route(args):
    """A network holds one path per gateway on a multipath kernel (one route in all without it): an
    add fails for a path that is there, a delete names its path by the gateway, and a change of a
    network with several paths finds its path by the gateway given, as FreeBSD's kernel does."""
    if args[:3] == ["-n", "get", "-net"] and len(args) == 4:
        return route_get(args[3])
    if len(args) != 4 or args[0] not in ("add", "delete", "change") or args[1] != "-net":
        raise Exit(64, f"standin route: unsupported arguments: {' '.join(args)}\n")
    verb, network, gateway = args[0], args[2], args[3]
    check_failure(f"route-{verb}", network)
    table = read_json(path("routes.json"), [])
    paths = [r for r in table if r["network"] == network]
    same = [r for r in paths if r["gateway"] == gateway]
    shown = network.split("/")[0]
    absent = Exit(1, "route: writing to routing socket: No such process\n",
                  f"{verb} net {shown}: gateway {gateway} fib 0: not in table\n")
    if verb == "change":
        if len(paths) == 1:
            paths[0]["gateway"] = gateway
        elif not same:
            raise absent
    elif verb == "add":
        if same or (paths and not multipath()):
            raise Exit(1, "route: writing to routing socket: File exists\n",
                       f"add net {shown}: gateway {gateway} fib 0: route already in table\n")
        table.append({"network": network, "gateway": gateway})
    else:
        if not same:
            raise absent
        table.remove(same[0])
    write_json(path("routes.json"), table)
    return f"{verb} net {shown}: gateway {gateway}\n", ""


# --- ifconfig ------------------------------------------------------------------------------------

def ifconfig_state():
    return read_json(path("ifconfig.json"), {"carp": {}, "pfsync": None})


def known_interfaces():
    return read_json(path("interfaces.json"), {"lo0": {"mtu": 16384}})


def netmask(prefix):
    bits = (0xffffffff << (32 - prefix)) & 0xffffffff if prefix else 0
    return f"0x{bits:08x}"


def show_interface(name, state):
    if name == "pfsync0":
        p = state["pfsync"]
        if p is None:
            raise Exit(1, "ifconfig: interface pfsync0 does not exist\n")
        flags = "41<UP,RUNNING>" if p.get("up") else "0"
        peer = p.get("syncpeer") or "224.0.0.240"
        dev = f"syncdev: {p['syncdev']} " if p.get("syncdev") else ""
        return (f"pfsync0: flags={flags} metric 0 mtu 1500\n\t{dev}syncpeer: {peer} maxupd: 128 defer: off\n"
                "\tgroups: pfsync\n")
    i = known_interfaces().get(name)
    if i is None:
        raise Exit(1, f"ifconfig: interface {name} does not exist\n")
    up = i.get("up", True)
    flags = "8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST>" if up else "8802<BROADCAST,SIMPLEX,MULTICAST>"
    lines = [f"{name}: flags={flags} metric 0 mtu {int(i.get('mtu', 1500))}",
             f"\tether {i.get('mac', '00:00:00:00:00:00')}"]
    aliases = state["carp"].get(name, [])
    for a in aliases:
        addr, prefix = a["vip"].split("/")
        lines.append(f"\tinet {addr} netmask {netmask(int(prefix))} vhid {a['vhid']}")
    carp_states = read_json(path("carp-states.json"), {})
    for a in sorted(aliases, key=lambda a: a["vhid"]):
        word = carp_states.get(str(a["vhid"]), "MASTER" if up else "INIT")
        lines.append(f"\tcarp: {word} vhid {a['vhid']} advbase {a['advbase']} advskew {a['advskew']}")
    lines.append("\tmedia: Ethernet autoselect (1000baseT <full-duplex>)")
    lines.append(f"\tstatus: {'active' if i.get('carrier', True) else 'no carrier'}")
    return "".join(line + "\n" for line in lines)


def ifconfig(args):
    check_failure("ifconfig", " ".join(args))
    state = ifconfig_state()
    if args == ["-l"]:
        names = list(known_interfaces()) + (["pfsync0"] if state["pfsync"] is not None else [])
        return " ".join(names) + "\n", ""
    if len(args) == 1:
        return show_interface(args[0], state), ""
    name, rest = args[0], args[1:]
    if name == "pfsync0":
        if "pfsync" not in read_text(path("kld"), "").split():
            raise Exit(1, "ifconfig: interface pfsync0 does not exist\n")
        p = state["pfsync"] or {"syncdev": None, "syncpeer": None, "up": False}
        if rest == ["up"]:
            p["up"] = True
        elif rest == ["-syncpeer"]:
            p["syncpeer"] = None
        elif len(rest) == 2 and rest[0] in ("syncdev", "syncpeer"):
            p[rest[0]] = rest[1]
        else:
            raise Exit(64, f"standin ifconfig: unsupported arguments: {' '.join(args)}\n")
        state["pfsync"] = p
        write_json(path("ifconfig.json"), state)
        return "", ""
    if name not in known_interfaces():
        raise Exit(1, f"ifconfig: interface {name} does not exist\n")
    aliases = state["carp"].setdefault(name, [])
    if len(rest) == 3 and rest[0] == "inet" and rest[2] == "-alias":
        kept = [a for a in aliases if a["vip"] != rest[1]]
        if len(kept) == len(aliases):
            raise Exit(1, "ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address\n")
        state["carp"][name] = kept
    elif len(rest) == 10 and rest[0::2] == ["vhid", "advskew", "advbase", "pass", "alias"]:
        if "carp" not in read_text(path("kld"), "").split():
            raise Exit(1, "ifconfig: vhid: bad value\n")
        entry = {"vhid": int(rest[1]), "advskew": int(rest[3]), "advbase": int(rest[5]), "pass": rest[7],
                 "vip": rest[9]}
        if any(a["vip"] == entry["vip"] for a in aliases):
            raise Exit(1, "ifconfig: ioctl (SIOCAIFADDR): File exists\n")
        aliases.append(entry)
    else:
        raise Exit(64, f"standin ifconfig: unsupported arguments: {' '.join(args)}\n")
    write_json(path("ifconfig.json"), state)
    return "", ""


PROGRAMS = {"pfctl": pfctl, "kldload": kldload, "sysctl": sysctl, "netstat": netstat, "route": route,
            "ifconfig": ifconfig}

REAL_PS = "/run/zelkor-host/ps"  # the machine's own ps, copied there by tests/host/enter


def mount_namespace(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/mnt")
    except OSError:
        return None  # gone meanwhile, or a zombie


def zombie_parent(pid):
    """The parent of process `pid` when it has ended and is not reaped yet, else None."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="surrogateescape") as f:
            fields = f.read().rsplit(") ", 1)[1].split()
    except (OSError, IndexError):
        return None
    return fields[1] if fields[:1] == ["Z"] else None


def pids_on_this_host():
    """The processes this host's ps shows: those of its own mount namespace and of the machine
    around it, but none of another stand-in host (a namespace with a stand-in server of its own),
    which is another machine to the daemon. Hosts run side by side and start the same programs
    on the same files: without this a daemon would take another host's haproxy for its own."""
    own = mount_namespace("self")
    by_namespace = {}
    other_hosts = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        namespace = mount_namespace(pid)
        if namespace is None:
            # A zombie has no namespace left to read; FreeBSD's ps lists it (<defunct>) until it
            # is reaped, so it goes with the host of its parent, or with this one when that cannot
            # be read (the machine's init, which reaps what daemonised): a zombie runs on no file,
            # so no host takes it for a service of its own.
            parent = zombie_parent(pid)
            if parent is not None:
                namespace = mount_namespace(parent) or own
        if namespace is None:
            continue
        by_namespace.setdefault(namespace, []).append(pid)
        if namespace != own:
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read() == "zelkor-standin\n":
                        other_hosts.add(namespace)
            except OSError:
                pass
    return {pid for namespace, pids in by_namespace.items() if namespace not in other_hosts for pid in pids}


# Made by slow-launcher.c at a start: its launcher and master wait until a listing of every
# process has shown them.
LAUNCHER_HELD = "/run/zelkor-launcher-held"


# What a ps told to lie prints, exiting 0 (failure rules of the op "ps"): no table at all.
PS_GARBAGE = "ps: ### not a process table ###\n"


# FreeBSD's ps lists the kernel first, as pid 0, and the machine's ps never does: a listing of
# every process ("-A ... -o FIELD= ...") starts with that line in the columns asked for.
KERNEL_FIELDS = {"pid": "0", "ppid": "0", "sid": "0", "pgid": "0", "tpgid": "0", "uid": "0", "user": "root",
                 "comm": "kernel", "ucomm": "kernel", "command": "[kernel]", "args": "[kernel]"}


def kernel_line(args):
    """The kernel's line for a listing of every process with the columns of `args`, and whether
    a header goes before it (a column without "=")."""
    fields = [field for i, arg in enumerate(args[:-1]) if arg == "-o" for field in args[i + 1].split(",")]
    if "-A" not in args or not fields:
        return "", False
    values = [KERNEL_FIELDS.get(field.split("=")[0], "-") for field in fields]
    line = " ".join(f"{v:>5}" if v.isdigit() else v for v in values) + "\n"
    return line, not all(field.endswith("=") for field in fields)


def end_listed(pid):
    """Kills process `pid` and waits until it has ended (gone, or a zombie its parent has not
    reaped), at most 30 s: a process the caller's listing shows that is gone by the time the caller
    looks at it."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 30
    while os.path.exists(f"/proc/{pid}") and zombie_parent(pid) is None and time.monotonic() < deadline:
        time.sleep(0.01)


def ps(args):
    """The machine's ps over the processes of this host (pids_on_this_host): "-A" lists those, a
    "-p" list keeps those of them it names. Not a stand-in call: not recorded, no state. A listing
    of every process ("-A") lets a launcher held by slow-launcher.c go on once it is written, and
    starts with the kernel's line, as FreeBSD's does (kernel_line).

    Failure rules of the op "ps" (subject: the arguments joined by blanks) apply as to a stand-in,
    and four more CODEs make it lie, exiting 0: "garbage" prints no table, "empty" nothing,
    "lines=N" only the first N lines of its listing, and "without=PID" its listing less the line
    of process PID (a table whole in every other way). A fifth tells the truth but ends process
    PID right after the listing, before ps returns: "end=PID" (end_listed)."""
    subject = " ".join(args)
    rule = failure_rule("ps", subject)
    lie = rule[2] if rule is not None else None
    if lie in ("garbage", "empty"):
        CALL.stdout.write(PS_GARBAGE if lie == "garbage" else "")
        return 0
    kept = None  # what of the listing's lines a lie keeps
    ending = None  # the process ended once it is listed
    if lie is not None and lie.startswith("end="):
        ending = int(lie[len("end="):])
    elif lie is not None and lie.startswith("lines="):
        first_lines = int(lie[len("lines="):])
        kept = lambda lines: lines[:first_lines]  # noqa: E731
    elif lie is not None and lie.startswith("without="):
        left_out = lie[len("without="):]
        kept = lambda lines: [line for line in lines if line.split()[:1] != [left_out]]  # noqa: E731
    elif rule is not None:
        try:
            check_failure_parts("ps", subject, rule)
        except Exit as e:
            CALL.stdout.write(e.stdout)
            CALL.stderr.write(e.stderr)
            return e.code
    visible = pids_on_this_host()
    argv, i = [REAL_PS], 0
    while i < len(args):
        if args[i] == "-A":
            argv += ["-p", ",".join(sorted(visible, key=int))]
        elif args[i] == "-p" and i + 1 < len(args):
            wanted = [p for p in args[i + 1].split(",") if p in visible]
            if not wanted:
                return 1  # as ps does for a pid that does not run
            argv += ["-p", ",".join(wanted)]
            i += 1
        else:
            argv.append(args[i])
        i += 1
    kernel, header = kernel_line(args)
    if kept is None and not header:
        CALL.stdout.write(kernel)
    CALL.stdout.flush()
    CALL.stderr.flush()
    # posix_spawn: no copy of this process's pages for a program that replaces them at once.
    streams = [CALL.stdin, CALL.stdout, CALL.stderr]
    cut = None
    if kept is not None or (kernel and header):
        # The listing comes here: the kernel's line goes after the header, and only the lines
        # the lie keeps go on when the host lies.
        cut = os.pipe()
        streams = [CALL.stdin, os.fdopen(cut[1], "w"), CALL.stderr]
    actions = [(os.POSIX_SPAWN_DUP2, stream.fileno(), target)
               for target, stream in enumerate(streams) if stream.fileno() != target]
    child = os.posix_spawn(REAL_PS, argv, {}, file_actions=actions)
    if cut is not None:
        streams[1].close()
        with os.fdopen(cut[0], "r", encoding="utf-8", errors="surrogateescape") as listing:
            lines = listing.readlines()
            if kernel:
                lines.insert(1 if header and lines else 0, kernel)
            try:
                CALL.stdout.write("".join(kept(lines) if kept is not None else lines))
                CALL.stdout.flush()
            except BrokenPipeError:
                pass  # a reader that went away, as ps's SIGPIPE
    code = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
    if ending is not None:
        end_listed(ending)
    if "-A" in args:
        try:
            os.unlink(LAUNCHER_HELD)
        except FileNotFoundError:
            pass
    return code


def main(argv):
    if len(argv) >= 2 and argv[1] == "ps":
        return ps(argv[2:])
    if len(argv) < 2 or argv[1] not in PROGRAMS:
        CALL.stderr.write(f"usage: {argv[0]} {{{'|'.join(PROGRAMS)}}} [args...]\n")
        return 64
    program, args = argv[1], argv[2:]
    os.makedirs(CALL.state, exist_ok=True)
    # One stand-in at a time: the daemon runs pfctl from several threads. Each call opens the lock
    # file itself, so calls served in threads of one process exclude each other too.
    with open(path(".lock"), "w") as CALL.lock:
        fcntl.flock(CALL.lock, fcntl.LOCK_EX)
        record_call(program, args)
        try:
            out, err = PROGRAMS[program](args)
            code = 0
        except Exit as e:
            out, err, code = e.stdout, e.stderr, e.code
    CALL.stdout.write(out)
    CALL.stderr.write(err)
    if CALL.endless:
        return print_without_end(out)
    return code


def print_without_end(text):
    """`text` again and again (line feeds when it is empty), outside the lock, for as long as the
    caller reads: a program that never stops printing. The caller that goes away ends it."""
    chunk = (text or "\n") * max(1, 65536 // max(1, len(text)))
    try:
        while True:
            CALL.stdout.write(chunk)
            CALL.stdout.flush()
    except OSError:  # the read end closed: EPIPE
        if CALL.client is not None:
            raise CallerGone()
        return 141  # as a shell reports a program ended by SIGPIPE


LEFT_HOLDING = "leftovers.log"  # the processes the CODE "leave" left, one id a line
LEFT_HOLDING_SECONDS = 600  # how long such a process lives unless it is ended


def leave_holder():
    """The end of a call told to "leave", run directly: a child of this process, in its process
    group, holds the standard output and error after the call has exited (it sleeps, at most
    LEFT_HOLDING_SECONDS); its id is appended to STATE/leftovers.log before the call exits. A served
    call hands this to its client (standin-client.c), whose process is the caller's."""
    child = os.fork()
    if child == 0:
        try:
            time.sleep(LEFT_HOLDING_SECONDS)
        finally:
            os._exit(0)
    with open(path(LEFT_HOLDING), "a", encoding="utf-8") as log:
        log.write(f"{child}\n")


# --- server --------------------------------------------------------------------------------------

def handle(conn):
    """One call of standin-client.c, in a thread of its own, on the caller's standard streams."""
    import socket  # imported by serve() already, as the other two
    import struct
    import traceback
    code = 1
    streams = []
    try:
        try:
            data, fds, _, _ = socket.recv_fds(conn, 4096, 3)
            streams = [open(fd, "r" if target == 0 else "w", encoding="utf-8", errors="surrogateescape")
                       for target, fd in enumerate(fds)]
            while len(data) < 4 or len(data) < 4 + struct.unpack("=I", data[:4])[0]:
                more = conn.recv(65536)
                if not more:
                    return
                data += more
            if len(streams) != 3:
                return
            fields = [os.fsdecode(f) for f in data[4:].split(b"\0")[:-1]]
            cwd, state, argv = fields[0], fields[1], fields[2:]
            CALL.cwd = cwd or "/"
            CALL.state = os.path.join(CALL.cwd, state) if state else DEFAULT_STATE
            CALL.client = conn
            CALL.stdin, CALL.stdout, CALL.stderr = streams
            code = main([__file__] + argv)
        except CallerGone:
            return
        except SystemExit as e:
            code = e.code if isinstance(e.code, int) else 1
        except BaseException:
            traceback.print_exc(file=CALL.stderr)
        # The caller's streams close before the code goes back: whoever reads the caller's output
        # sees its end with the caller's.
        for stream in streams:
            try:
                stream.close()
            except OSError:
                pass
        streams = []
        try:
            # A call told to "leave": the client leaves the process, appending its id to this file.
            leave = os.fsencode(path(LEFT_HOLDING)) + b"\0" if CALL.leave else b""
            conn.sendall(struct.pack("=i", code) + leave)
        except OSError:
            pass
    finally:
        for stream in streams:
            try:
                stream.close()
            except OSError:
                pass
        conn.close()


def others_in_namespace(namespace):
    """Whether a process other than this server and its calls runs in the mount namespace."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{pid}/ns/mnt") != namespace:
                continue
            with open(f"/proc/{pid}/comm") as f:
                if f.read() != "zelkor-standin\n":
                    return True
        except OSError:
            continue  # gone meanwhile, or a zombie
    return False


def serve(socket_path):
    import ctypes
    import select
    import socket
    import struct  # noqa: F401 (for handle())
    import traceback  # noqa: F401
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(15, b"zelkor-standin", 0, 0, 0)  # PR_SET_NAME: what /proc/PID/comm shows
    namespace = os.readlink("/proc/self/ns/mnt")
    os.closerange(3, 65536)  # nothing of the caller's stays open here
    os.chdir("/")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(socket_path)
    listener.listen(256)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    null = os.open(os.devnull, os.O_RDWR)
    os.dup2(null, 1)  # the caller waits for the end of "ready"'s pipe
    os.close(null)
    while True:
        # Once a second without calls, the server looks whether its host still has anyone on it.
        if not select.select([listener], [], [], 1.0)[0]:
            if not others_in_namespace(namespace):
                return 0
            continue
        try:
            conn, _ = listener.accept()
        except InterruptedError:
            continue
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        sys.exit(serve(sys.argv[2]))
    exit_code = main(sys.argv)
    if CALL.leave:
        sys.stdout.flush()
        sys.stderr.flush()
        leave_holder()
    sys.exit(exit_code)
