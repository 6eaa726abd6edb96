#!/usr/bin/env python3
"""Dumps XML documents through xml.dom.minidom in the canonical form that
xmltree_reference_test.cpp writes for its own trees.

Usage: xml_reference_dump.py IN OUT. IN holds documents, each framed as
"=== <length>\\n" followed by that many bytes; OUT receives one dump per
document in the same framing ("ERROR" when minidom refuses it).

Normalised here, as the tree does it on purpose: text loses its leading
white space and white-space-only text disappears; the xmlns declarations are
not attributes; characters 128-255 are single bytes (the tree decodes those
numeric references to the byte itself), every other character UTF-8."""
import sys
from xml.dom import Node, minidom

XMLNS = "http://www.w3.org/2000/xmlns/"
WHITE = " \t\n\r"


def enc(s):
    out = bytearray()
    for ch in s:
        o = ord(ch)
        if 128 <= o <= 255:
            out.append(o)
        else:
            out += ch.encode("utf-8")
    return esc(bytes(out))


def esc(b):
    return "".join(chr(c) if 32 <= c < 127 and c != 92 else "\\x%02x" % c for c in b)


def name(ns, local):
    return "{%s}%s" % (enc(ns), enc(local)) if ns is not None else "{-}" + enc(local)


def dump(node, depth, out):
    t = node.nodeType
    if t == Node.ELEMENT_NODE:
        out.append("E %d %s" % (depth, name(node.namespaceURI, node.localName)))
        attrs = []
        for i in range(node.attributes.length):
            a = node.attributes.item(i)
            if a.namespaceURI == XMLNS:
                continue
            attrs.append("A %d %s=%s" % (depth, name(a.namespaceURI, a.localName), enc(a.value)))
        out.extend(sorted(attrs))
        for c in node.childNodes:
            dump(c, depth + 1, out)
    elif t == Node.TEXT_NODE:
        s = node.data.lstrip(WHITE)
        if s:
            out.append("T %d %s" % (depth, enc(s)))
    elif t == Node.CDATA_SECTION_NODE:
        out.append("C %d %s" % (depth, enc(node.data)))
    elif t == Node.COMMENT_NODE:
        out.append("M %d %s" % (depth, enc(node.data)))
    elif t == Node.PROCESSING_INSTRUCTION_NODE:
        out.append("P %d %s|%s" % (depth, enc(node.target), enc(node.data)))


def main():
    data = open(sys.argv[1], "rb").read()
    pos = 0
    result = bytearray()
    while pos < len(data):
        nl = data.index(b"\n", pos)
        length = int(data[pos + 4:nl])
        doc = data[nl + 1:nl + 1 + length]
        pos = nl + 1 + length
        try:
            d = minidom.parseString(doc)
            out = []
            for c in d.childNodes:
                dump(c, 0, out)
            text = "\n".join(out) + "\n"
        except Exception as e:  # a document minidom refuses
            text = "ERROR %s\n" % e
        body = text.encode("ascii")
        result += b"=== %d\n" % len(body) + body
    open(sys.argv[2], "wb").write(bytes(result))


if __name__ == "__main__":
    main()
