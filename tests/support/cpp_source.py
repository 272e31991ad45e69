"""The tokens of C++ source text, as far as the source checks need them.

Comments are dropped; string literals come with their value (adjacent literals joined, as the
compiler joins them); identifiers, numbers and punctuation come as they are written.  Character
literals and comments are matched so that a quote inside them never opens a string, identifiers
and numbers so that a match never starts inside one (`u8"..."`, digit separators as in 1'000).
"""
import re
from typing import NamedTuple

_TOKEN = re.compile(
    r"""\s*(?:(?P<comment>//[^\n]*|/\*.*?\*/)
      | (?:u8|u|U|L)?R"(?P<delim>[^()\\\s"]{0,16})\((?P<raw>.*?)\)(?P=delim)"
      | (?:u8|u|U|L)?"(?P<str>(?:[^"\\\n]|\\.)*)"
      | (?P<char>(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*')
      | (?P<ident>[A-Za-z_]\w*)
      | (?P<number>\.?[0-9](?:'?[\w.]|[eEpP][+-])*)
      | (?P<punct>::|->|\S))""",
    re.VERBOSE | re.DOTALL,
)


class Token(NamedTuple):
    kind: str  # "str", "char", "ident", "number" or "punct"
    value: str  # a string literal's contents (escapes as written), else the text of the token
    line: int  # the line a string literal starts on (0 for the other tokens)


def tokens(text):
    """The tokens of C++ source `text`, comments left out, adjacent string literals joined."""
    out = []
    starts = []  # offset of each string token, for its line number
    glue = False  # the previous token is a string literal and only blanks or comments followed it
    for match in _TOKEN.finditer(text):
        kind = match.lastgroup
        if kind == "comment":
            continue
        if kind in ("delim", "raw", "str"):
            value = match.group("str")
            if value is None:
                value = match.group("raw")
            if glue:
                out[-1] = out[-1]._replace(value=out[-1].value + value)
            else:
                starts.append((len(out), match.start(kind)))
                out.append(Token("str", value, 0))
            glue = True
            continue
        glue = False
        out.append(Token(kind, match.group(kind), 0))
    line, counted = 1, 0
    for index, start in starts:
        line += text.count("\n", counted, start)
        counted = start
        out[index] = out[index]._replace(line=line)
    return out


def string_literals(text):
    """(line, value) of every string literal of C++ source `text`; adjacent literals are joined."""
    return [(t.line, t.value) for t in tokens(text) if t.kind == "str"]
