"""The tokens of C++ source text, as far as the source checks need them.

Comments are dropped; string literals come with their value (adjacent literals joined, as the
compiler joins them); identifiers, numbers and punctuation come as they are written.  Character
literals and comments are matched so that a quote inside them never opens a string, identifiers
and numbers so that a match never starts inside one (`u8"..."`, digit separators as in 1'000).
"""
import re
from typing import NamedTuple

# One token after blanks: a line end (counted), an identifier (not a string's prefix), common
# punctuation, a comment, a raw string (its delimiter), a string, a character literal, a number,
# other punctuation.  The common tokens come first (the engine tries the alternatives in order);
# findall hands over the groups without a match object per token.
_TOKEN = re.compile(
    r"""[ \t\r\f\v]*(?:(\n)
      | (?!(?:u8|u|U|L)?R?["'])([A-Za-z_]\w*)
      | (::|->|[(){}\[\];,=<>*&+\-!|?%^~#:])
      | (//[^\n]*|/\*.*?\*/)
      | ((?:u8|u|U|L)?R"([^()\\\s"]{0,16})\(.*?\)\6")
      | ((?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")
      | ((?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*')
      | (\.?[0-9](?:'?[\w.]|[eEpP][+-])*)
      | (\S))""",
    re.VERBOSE | re.DOTALL,
)


class Token(NamedTuple):
    kind: str  # "str", "char", "ident", "number" or "punct"
    value: str  # a string literal's contents (escapes as written), else the text of the token
    line: int  # the line the token starts on


def tokens(text):
    """The tokens of C++ source `text`, comments left out, adjacent string literals joined."""
    out = []
    append, new = out.append, tuple.__new__
    line = 1
    glue = False  # the previous token is a string literal and only blanks or comments followed it
    for nl, ident, punct, comment, raw, delim, string, char, number, other in _TOKEN.findall(text):
        if ident:
            append(new(Token, ("ident", ident, line)))
            glue = False
        elif punct or other:
            append(new(Token, ("punct", punct or other, line)))
            glue = False
        elif nl:
            line += 1
        elif string or raw:
            if string:
                value = string[string.index('"') + 1 : -1]
            else:
                value = raw[raw.index("(") + 1 : len(raw) - len(delim) - 2]
            if glue:
                out[-1] = out[-1]._replace(value=out[-1].value + value)
            else:
                append(new(Token, ("str", value, line)))
            glue = True
            if raw:
                line += raw.count("\n")
        elif comment:
            line += comment.count("\n")
        elif char:
            append(new(Token, ("char", char, line)))
            glue = False
        elif number:
            append(new(Token, ("number", number, line)))
            glue = False
    return out


def string_literals(text):
    """(line, value) of every string literal of C++ source `text`; adjacent literals are joined."""
    return [(t.line, t.value) for t in tokens(text) if t.kind == "str"]


def cpp_files(root):
    """The .cpp and .hpp files below `root`, folder by folder, names sorted: (path, path relative to root)."""
    import os
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if name.endswith((".cpp", ".hpp")):
                path = os.path.join(folder, name)
                yield path, os.path.relpath(path, root)
