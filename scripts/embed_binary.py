#!/usr/bin/env python3
"""Writes a C++ source that holds a file's bytes: embed_binary.py INPUT OUTPUT SYMBOL."""
import sys


def main():
    src, out, symbol = sys.argv[1:4]
    data = open(src, "rb").read()
    lines = []
    for i in range(0, len(data), 24):
        lines.append(",".join(str(b) for b in data[i:i + 24]))
    body = ",\n".join(lines)
    text = (
        "// Generated from the built helper program; do not edit.\n"
        "#include <cstddef>\n"
        f'extern "C" const unsigned char {symbol}[] = {{\n{body}\n}};\n'
        f'extern "C" const std::size_t {symbol}_size = sizeof({symbol});\n'
    )
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    import os
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
