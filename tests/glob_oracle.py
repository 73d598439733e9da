"""The glob translation the listing used before its own matcher: each pattern became
one regular expression (which backtracks). Kept as the oracle of the matcher where the
two agree, and as the "before" of benchmarks/patterns.py."""

import re
from typing import Dict


def _old_component(component):
    out = []
    i, n = 0, len(component)
    while i < n:
        c = component[i]
        i += 1
        if c == "*":
            while i < n and component[i] == "*":
                i += 1
            out.append("[^/]*")
        elif c == "?":
            out.append("[^/]")
        elif c == "[":
            j = i
            if j < n and component[j] in "!^":
                j += 1
            if j < n and component[j] == "]":
                j += 1
            while j < n and component[j] != "]":
                j += 1
            if j >= n:
                out.append(re.escape(c))
                continue
            body = re.sub(r"([\\\[&~|])", r"\\\1", component[i:j])
            i = j + 1
            if body[:1] in ("!", "^"):
                body = "^" + body[1:]
            out.append(f"(?!/)[{body}]")
        else:
            out.append(re.escape(c))
    return "".join(out)


def old_regex(pattern):
    text = pattern
    while text.startswith("./"):
        text = text[2:]
    components = [c for c in text.strip("/").split("/") if c and c != "."]
    regex, after, last = "", False, len(components) - 1
    for index, component in enumerate(components):
        if component == "**":
            if index == last:
                regex += "(?:/.*)?" if after else ".*"
            else:
                regex += "/(?:.*/)?" if after else "(?:.*/)?"
                after = False
        else:
            regex += ("/" if after else "") + _old_component(component)
            after = True
    return re.compile(regex, re.DOTALL)


def old_matcher(patterns):
    regex = re.compile("|".join(f"(?:{old_regex(p).pattern})" for p in patterns), re.DOTALL)
    known: Dict[str, bool] = {}

    def matches(path):
        if regex.fullmatch(path):
            return True
        parent = path.rpartition("/")[0]
        if not parent:
            return False
        if parent not in known:
            known[parent] = matches(parent)
        return known[parent]

    return matches
