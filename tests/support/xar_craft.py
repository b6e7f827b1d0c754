#!/usr/bin/env python3
"""Crafts a xar archive from a JSON description read on standard input and
writes it to the file named by the first argument; given a list of
descriptions, writes archives 0, 1, ... into the directory named instead.
Used by the xar tests and for the fuzzing seeds; no tool on the test
machines writes xar archives.

The description (every key optional):
  toc_checksum        "sha1" (default), "md5" or "none": the header's algorithm
  bad_toc_checksum    store a wrong TOC checksum
  version, header_size, magic   header fields (1, 28, "xar!")
  toc_length_delta    added to the uncompressed TOC length the header declares
  toc_xml             the whole TOC text, instead of one made from "files"
  toc_extra           XML put into <toc> before the files
  heap_reverse        lay the heap out in descending id order
  truncate            drop this many bytes from the end
  files               a list of files:
    id, name, name_base64, type ("file", "directory", "symlink", "hardlink",
    "character special", "block special", "fifo", "socket"), mode (octal
    text), uid, user, gid, group, mtime, atime, ctime (texts), inode,
    deviceno, link ("original" or the id of the original), symlink (target),
    device {major, minor}, flags [names], extra (raw XML inside <file>),
    children [files], ea [{id, name, data, repeat, encoding, checksum}],
    data (text) or data_hex, repeat (times the data is repeated), encoding ("none", "gzip", "bzip2", "xz", "lzma"),
    checksum ("sha1" default, "md5", "none", or a style to write as is),
    bad_archived, bad_extracted (wrong checksums), size_delta (added to the
    declared size), checksum_text (the extracted checksum text as is),
    nodata (no data element even with empty data)
"""
import base64
import bz2
import hashlib
import json
import lzma
import struct
import sys
import zlib

STYLES = {
    "none": "application/octet-stream",
    "gzip": "application/x-gzip",
    "bzip2": "application/x-bzip2",
    "xz": "application/x-xz",
    "lzma": "application/x-lzma",
}
ALGORITHMS = {"none": 0, "sha1": 1, "md5": 2}


def encode(data, encoding):
    if encoding == "gzip":
        return zlib.compress(data)
    if encoding == "bzip2":
        return bz2.compress(data)
    if encoding == "xz":
        return lzma.compress(data, format=lzma.FORMAT_XZ)
    if encoding == "lzma":
        return lzma.compress(data, format=lzma.FORMAT_ALONE)
    return data


def digest(style, data):
    name = style.lower()
    if name in ("sha1", "md5", "sha256"):
        return hashlib.new(name, data).hexdigest()
    return ""


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class Heap:
    def __init__(self):
        self.pieces = []  # (order key, bytes, callback that learns its offset)

    def add(self, key, data, placed):
        self.pieces.append((key, data, placed))

    def layout(self, start, reverse):
        out = bytearray()
        for key, data, placed in sorted(self.pieces, key=lambda p: p[0], reverse=reverse):
            placed(start + len(out))
            out += data
        return bytes(out)


def stored_xml(tag, spec, heap, key, offsets, what):
    """The data or ea element for `spec`'s bytes; the bytes go to the heap."""
    raw = bytes.fromhex(spec["data_hex"]) if "data_hex" in spec else spec.get("data", "").encode()
    raw *= spec.get("repeat", 1)
    encoding = spec.get("encoding", "none")
    stored = encode(raw, encoding)
    style = spec.get("checksum", "sha1")
    archived = digest(style, stored)
    extracted = spec.get("checksum_text", digest(style, raw))
    if spec.get("bad_archived"):
        archived = ("0" if archived[:1] != "0" else "1") + archived[1:]
    if spec.get("bad_extracted"):
        extracted = ("0" if extracted[:1] != "0" else "1") + extracted[1:]
    heap.add(key, stored, lambda at: offsets.__setitem__(what, at))
    size = len(raw) + spec.get("size_delta", 0)
    inner = ""
    if tag == "ea":
        inner += "<name>%s</name>" % escape(spec.get("name", ""))
    inner += "<length>%d</length><offset>{%s}</offset><size>%d</size>" % (len(stored), what, size)
    inner += '<encoding style="%s"/>' % STYLES[encoding]
    if style != "none":
        inner += '<archived-checksum style="%s">%s</archived-checksum>' % (style, archived)
        inner += '<extracted-checksum style="%s">%s</extracted-checksum>' % (style, extracted)
    if tag == "ea":
        return '<ea id="%d">%s</ea>' % (spec.get("id", 0), inner)
    return "<data>%s</data>" % inner


def file_xml(spec, heap, offsets, counter):
    counter[0] += 1
    fid = spec.get("id", counter[0])
    parts = []
    for i, ea in enumerate(spec.get("ea", [])):
        parts.append(stored_xml("ea", ea, heap, (fid, 0, i), offsets, "ea-%d-%d" % (fid, i)))
    has_data = "data" in spec or "data_hex" in spec
    if has_data and not spec.get("nodata"):
        parts.append(stored_xml("data", spec, heap, (fid, 1, 0), offsets, "data-%d" % fid))
    name = spec.get("name", "f%d" % fid)
    if spec.get("name_base64"):
        parts.append('<name enctype="base64">%s</name>' % base64.b64encode(name.encode()).decode())
    else:
        parts.append("<name>%s</name>" % escape(name))
    link = spec.get("link")
    link_attr = ' link="%s"' % link if link is not None else ""
    parts.append("<type%s>%s</type>" % (link_attr, spec.get("type", "file")))
    for key in ("mode", "uid", "user", "gid", "group", "mtime", "atime", "ctime", "inode",
                "deviceno"):
        if key in spec:
            parts.append("<%s>%s</%s>" % (key, escape(str(spec[key])), key))
    if "symlink" in spec:
        parts.append('<link type="file">%s</link>' % escape(spec["symlink"]))
    if "device" in spec:
        parts.append("<device><major>%d</major><minor>%d</minor></device>"
                     % (spec["device"]["major"], spec["device"]["minor"]))
    if "flags" in spec:
        parts.append("<flags>%s</flags>" % "".join("<%s/>" % f for f in spec["flags"]))
    parts.append(spec.get("extra", ""))
    for child in spec.get("children", []):
        parts.append(file_xml(child, heap, offsets, counter))
    return '<file id="%d">%s</file>' % (fid, "".join(parts))


def build(d):
    algorithm = d.get("toc_checksum", "sha1")
    sum_size = {"none": 0, "sha1": 20, "md5": 16}[algorithm]
    heap = Heap()
    offsets = {}
    if "toc_xml" in d:
        xml = d["toc_xml"]
    else:
        counter = [0]
        files = "".join(file_xml(f, heap, offsets, counter) for f in d.get("files", []))
        checksum = ""
        if algorithm != "none":
            checksum = '<checksum style="%s"><offset>0</offset><size>%d</size></checksum>' % (
                algorithm, sum_size)
        xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<xar><toc>'
               "<creation-time>2020-01-01T00:00:00Z</creation-time>%s%s%s</toc></xar>\n"
               % (checksum, d.get("toc_extra", ""), files))
    body = heap.layout(sum_size, d.get("heap_reverse", False))
    for what, at in offsets.items():
        xml = xml.replace("{%s}" % what, str(at))
    toc_text = xml.encode()
    toc = zlib.compress(toc_text)
    toc_sum = hashlib.new(algorithm, toc).digest() if algorithm != "none" else b""
    if d.get("bad_toc_checksum"):
        toc_sum = bytes([toc_sum[0] ^ 1]) + toc_sum[1:]
    header = struct.pack(">4sHHQQI", d.get("magic", "xar!").encode(), d.get("header_size", 28),
                         d.get("version", 1), len(toc),
                         len(toc_text) + d.get("toc_length_delta", 0), ALGORITHMS[algorithm])
    archive = header + toc + toc_sum + body
    return archive[:len(archive) - d.get("truncate", 0)]


def main():
    description = json.load(sys.stdin)
    if isinstance(description, list):
        for i, d in enumerate(description):
            with open("%s/%d" % (sys.argv[1], i), "wb") as out:
                out.write(build(d))
        return
    with open(sys.argv[1], "wb") as out:
        out.write(build(description))


if __name__ == "__main__":
    main()
