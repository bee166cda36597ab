#!/usr/bin/env python3
"""Writes round-trip fixture lines for every envelope variant from src/wire/schema/*.wire.

Each line is the canonical JSON text of one message, once with every member filled in and
once in its emptiest form (absent optionals as null or left out, empty lists, false flags),
so that decode -> encode must give every line back byte for byte. Run from the repository root:
    scripts/gen_wire_fixtures.py
"""
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCHEMA = ROOT / "src" / "wire" / "schema"
OUT = ROOT / "tests" / "wire" / "fixtures"

UUID = "0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f"
SCALARS = {
    "string": "text", "path": "/tmp/x", "bool": True, "u8": 7, "u16": 80, "u32": 4000,
    "u64": 123456789012, "i8": -7, "i16": -80, "i32": -4000, "i64": -123456789012,
    "f32": 1.5, "f64": 0.25, "uuid": UUID, "time": "2025-01-02T03:04:05.120Z",
    "bytes": "AAEC/w==", "json": {"a": [1, "b", None]},
}


def snake(name):
    return re.sub(r"(?<!^)([A-Z])", r"_\1", name).lower()


def parse():
    decls = {}
    cur = None
    var = None
    for f in sorted(SCHEMA.glob("*.wire")):
        for raw in f.read_text().splitlines():
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            if not line.startswith(" "):
                kw, name, *rest = line.split()
                cur = {"kind": kw, "name": name, "attrs": rest, "variants": [], "fields": [], "values": []}
                decls[name] = cur
                var = None
            elif line.startswith("  variant "):
                m = re.match(r'  variant (\w+)(?: "([^"]*)")?(.*)$', line)
                var = {"name": m.group(1), "tag": m.group(2) or snake(m.group(1)),
                       "flags": m.group(3).split(), "fields": []}
                cur["variants"].append(var)
            elif cur["kind"] == "enum":
                m = re.match(r'  (\w+)(?: "([^"]*)")?', line)
                cur["values"].append(m.group(2) or snake(m.group(1)))
            else:
                m = re.match(r"\s+(\w+): (\S+)(.*)$", line)
                field = {"name": m.group(1), "type": m.group(2), "attrs": m.group(3).split()}
                (var["fields"] if var is not None and line.startswith("    ") else cur["fields"]).append(field)
    return decls


SKIP = object()


class Gen:
    """full=True fills every member; full=False writes the emptiest canonical form."""

    def __init__(self, decls, full):
        self.decls = decls
        self.full = full

    def member(self, f, depth):
        ty, attrs = f["type"], f["attrs"]
        if not self.full:
            if ty.endswith("?"):
                return SKIP if "omit" in attrs else None
            if ty.startswith("[") or re.match(r"(map|hashmap|uuidmap)<", ty):
                return SKIP if "omit_empty" in attrs else ([] if ty.startswith("[") else {})
            if ty == "bool":
                return SKIP if "omit_false" in attrs else False
        return self.value(ty, depth)

    def value(self, ty, depth=0):
        if ty.endswith("?"):
            return self.value(ty[:-1].rstrip("?"), depth)
        if ty.startswith("["):
            return [self.value(ty[1:-1], depth + 1)]
        m = re.match(r"(map|hashmap|uuidmap)<(.*)>$", ty)
        if m:
            key = UUID if m.group(1) == "uuidmap" else "k"
            return {key: self.value(m.group(2), depth + 1)}
        if ty in SCALARS:
            return SCALARS[ty]
        d = self.decls[ty]
        if d["kind"] == "enum":
            return d["values"][0]
        if d["kind"] == "record":
            return self.record(d["fields"], depth)
        # nested union: the first variant that has members, else the first one
        v = next((v for v in d["variants"] if v["fields"] or not self.full), d["variants"][0])
        return self.tagged(d, v, depth)

    def record(self, fields, depth):
        out = {}
        for f in fields:
            val = self.member(f, depth + 1)
            if val is SKIP:
                continue
            if "flatten" in f["attrs"]:
                out.update(val)
            else:
                out[f["name"]] = val
        return out

    def tagged(self, union, variant, depth):
        body = self.record(variant["fields"], depth)
        if "external" in union["attrs"]:
            return {variant["name"]: body}
        tag_key = next((a.split("=", 1)[1] for a in union["attrs"] if a.startswith("tag=")), "type")
        return {tag_key: variant["tag"], **body}


def dump(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def main():
    decls = parse()
    gens = (Gen(decls, True), Gen(decls, False))
    OUT.mkdir(parents=True, exist_ok=True)
    files = {"ClientMessage": "client_message", "ServerMessage": "server_message",
             "PeerMessage": "peer_message", "StateMutation": "state_mutation"}
    for union, stem in files.items():
        lines = []
        for v in decls[union]["variants"]:
            if "pending" in v["flags"]:
                continue
            for gen in gens:
                text = dump(gen.tagged(decls[union], v, 0))
                if text not in lines:
                    lines.append(text)
        (OUT / f"{stem}.jsonl").write_text("\n".join(lines) + "\n")
        print(f"{stem}: {len(lines)} fixtures", file=sys.stderr)


if __name__ == "__main__":
    main()
