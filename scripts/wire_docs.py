"""The protocol reference (docs/protocol.md), written from the schema by gen_wire.py."""


def protocol(g):
    return ""
