#!/usr/bin/env python3
# Hostile zip, ISO 9660, ar and compress archives, crafted from their record
# layouts (ISO images are made by xorriso and then patched): names that climb
# out, links with members behind them, bombs, directories that contain
# themselves or are named many times, a long-name index past its table. The extraction tests and the
# fuzz seeds use them.
#
#   hostile_archives.py CASE ARCHIVE OUTSIDE   one archive; OUTSIDE is the
#                                              directory it aims its links at
#   hostile_archives.py --seeds DIR            every case, small, as DIR/hostile-CASE
import io
import os
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import warnings
import zipfile
import zlib


# ---- zip ------------------------------------------------------------------------

def zip_link(z, name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(info, target)


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zip_local(name, method, crc, csize, usize):
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0x21, crc, csize, usize,
                       len(name), 0) + name


def zip_central(name, method, crc, csize, usize, offset):
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x0314, 20, 0, method, 0, 0x21, crc,
                       csize, usize, len(name), 0, 0, 0, 0, 0o100644 << 16, offset) + name


def zip_write(path, body, records):
    cd = b''.join(records)
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(records), len(records), len(cd),
                      len(body), 0)
    with open(path, 'wb') as f:
        f.write(body + cd + end)


def zeros_kernel(small):
    zeros = bytes(4096 if small else 1 << 20)
    return zeros, deflate(zeros)


def zip_names(path, outside, small):
    """Names that climb out, are absolute, or carry a drive or backslashes."""
    with zipfile.ZipFile(path, 'w') as z:
        for name in ['../x', '/abs', 'C:\\x', 'a\\..\\..\\x', 'sub/../../y', './../z', 'ok']:
            z.writestr(name, 'x\n')


def zip_links(path, outside, small):
    """A link to the outside directory, then a member through it: by an
    absolute and a relative target, a file over a link to an outside file,
    and '..' behind a link."""
    warnings.filterwarnings('ignore', 'Duplicate name')
    with zipfile.ZipFile(path, 'w') as z:
        zip_link(z, 'abs', outside)
        z.writestr('abs/evil', 'through an absolute link\n')
        zip_link(z, 'rel', '../../outside')
        z.writestr('rel/evil', 'through a relative link\n')
        zip_link(z, 'over', '../../outside/target')
        z.writestr(zipfile.ZipInfo('over'), 'written over the link\n')
        zip_link(z, 'dir/up', '..')
        z.writestr('dir/up/../../escaped', 'dot-dot after a link\n')


def zip_shared_data(path, outside, small):
    """A hundred directory records naming one member's data."""
    zeros, kernel = zeros_kernel(small)
    crc = zlib.crc32(zeros)
    body = zip_local(b'f0', 8, crc, len(kernel), len(zeros)) + kernel
    zip_write(path, body, [zip_central(b'f%d' % i, 8, crc, len(kernel), len(zeros), 0)
                           for i in range(100)])


def zip_nested_members(path, outside, small):
    """Each stored member's data is the next member, local header and all:
    the overlap that needs no shared offset."""
    _, kernel = zeros_kernel(small)
    names = [b'q%d' % i for i in range(20)]
    body = kernel
    for name in reversed(names):
        body = zip_local(name, 0, zlib.crc32(body), len(body), len(body)) + body
    records, start = [], 0
    for name in names:
        data = body[start + 30 + len(name):]
        records.append(zip_central(name, 0, zlib.crc32(data), len(data), len(data), start))
        start += 30 + len(name)
    zip_write(path, body, records)


def zip_size_lie(path, outside, small):
    """A megabyte of zeros behind a declared size of a hundred bytes."""
    zeros, kernel = zeros_kernel(small)
    crc = zlib.crc32(zeros[:100])
    zip_write(path, zip_local(b'small', 8, crc, len(kernel), 100) + kernel,
              [zip_central(b'small', 8, crc, len(kernel), 100, 0)])


# ---- ISO 9660 ---------------------------------------------------------------------

def iso_image(path, options, tree):
    src = tempfile.mkdtemp()
    try:
        for name, what in tree:
            full = os.path.join(src, name)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            if what.startswith('->'):
                os.symlink(what[2:], full)
            else:
                with open(full, 'w') as f:
                    f.write(what)
        subprocess.run(['xorriso', '-as', 'mkisofs', '-no-pad'] + options + ['-o', path, src],
                       check=True, capture_output=True)
    finally:
        shutil.rmtree(src)
    with open(path, 'rb') as f:
        return bytearray(f.read())


def iso_record(img, off):
    return {'off': off, 'ext': struct.unpack_from('<I', img, off + 2)[0],
            'size': struct.unpack_from('<I', img, off + 10)[0],
            'name': bytes(img[off + 33:off + 33 + img[off + 32]])}


def iso_child(img, d, name):
    off, end = d['ext'] * 2048, d['ext'] * 2048 + d['size']
    while off < end:
        if img[off] == 0:
            off = (off // 2048 + 1) * 2048
            continue
        r = iso_record(img, off)
        if r['name'] == name:
            return r
        off += img[off]
    raise KeyError(name)


def iso_point(img, r, at):
    """Makes record `r` name the extent of `at` (both byte orders)."""
    for field, value in ((2, at['ext']), (10, at['size'])):
        struct.pack_into('<I', img, r['off'] + field, value)
        struct.pack_into('>I', img, r['off'] + field + 4, value)


def iso_link_then_directory(path, outside, small):
    """Rock Ridge links to the outside directory (relative and absolute), and
    directories whose Rock Ridge names are changed to the links' names, with
    files in them: the same name is a link, then a directory to fill."""
    img = iso_image(path, ['-R'], [('a', '->../../outside'), ('b', '->' + outside),
                                   ('c/evil', 'through a relative link\n'),
                                   ('d/evil', 'through an absolute link\n')])
    for old, new in ((b'c', b'a'), (b'd', b'b')):
        at = img.find(b'NM\x06\x01\x00' + old)
        img[at + 5:at + 6] = new
    with open(path, 'wb') as f:
        f.write(img)


def iso_directory_loop(path, outside, small):
    """a/b is made a again, and what was a/b/c the root: directories that
    contain themselves."""
    img = iso_image(path, ['-R'], [('a/b/c/f', 'x\n'), ('a/g', 'y\n')])
    root = iso_record(img, 16 * 2048 + 156)
    a = iso_child(img, root, b'A')
    b = iso_child(img, a, b'B')
    c = iso_child(img, b, b'C')
    iso_point(img, b, a)
    iso_point(img, c, root)
    with open(path, 'wb') as f:
        f.write(img)


def iso_directory_fan(path, outside, small):
    """Directories d0/d1/.../d21, each with a sibling e<i> made to name the
    same extent as d<i>: a reader that followed every record would find
    2^22 paths in a few kilobytes."""
    depth = 6 if small else 22
    tree, parent = [], ''
    for i in range(depth):
        tree.append((parent + 'e%d/y' % i, 'y\n'))
        parent += 'd%d/' % i
        tree.append((parent + 'x', 'x\n'))
    img = iso_image(path, ['-R'], tree)
    d = iso_record(img, 16 * 2048 + 156)
    for i in range(depth):
        a = iso_child(img, d, b'D%d' % i)
        iso_point(img, iso_child(img, d, b'E%d' % i), a)
        d = a
    with open(path, 'wb') as f:
        f.write(img)


# ---- ar -----------------------------------------------------------------------------

def ar_member(name, data):
    h = b'%-16s%-12d%-6d%-6d%-8o%-10d`\n' % (name, 0, 0, 0, 0o100644, len(data))
    return h + data + (b'\n' if len(data) % 2 else b'')


def ar_name_index(path, outside, small):
    """GNU long-name references past the table, into the middle of a name,
    negative and wider than any table."""
    with open(path, 'wb') as f:
        f.write(b'!<arch>\n' + ar_member(b'//', b'a-long-member-name.o/\n') +
                ar_member(b'/9999', b'past the table\n') + ar_member(b'/7', b'inside a name\n') +
                ar_member(b'/0', b'the name\n') + ar_member(b'/-1', b'negative\n') +
                ar_member(b'/' + b'9' * 15, b'wide\n'))


# ---- compress (.Z) --------------------------------------------------------------------

def compress_bomb(path, outside, small):
    """A .Z stream written code by code as the decoder reads it (no block
    mode, codes of 9 to 16 bits): a small tar archive as literals, then zeros
    in strings one byte longer each until the dictionary is full, then the
    longest string over and over: 4 MiB that decode to 128 GiB, hours for a
    reader that decodes every layer to its end after the last member."""
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode='w', format=tarfile.USTAR_FORMAT) as t:
        info = tarfile.TarInfo('f')
        info.size = 3
        t.addfile(info, io.BytesIO(b'abc'))
    out = bytearray(b'\x1f\x9d\x10')
    s = {'bits': 0, 'count': 0, 'width': 9, 'next': 256, 'section': 0, 'first': True}

    def flush():
        while s['count'] >= 8:
            out.append(s['bits'] & 0xff)
            s['bits'] >>= 8
            s['count'] -= 8

    def put(code):
        s['bits'] |= code << s['count']
        s['count'] += s['width']
        s['section'] += s['width']
        flush()
        if not s['first'] and s['next'] < 65536:
            s['next'] += 1
        s['first'] = False
        if s['next'] > (65536 if s['width'] == 16 else (1 << s['width']) - 1):
            # A width change ends the section of eight codes.
            section = 8 * s['width']
            s['count'] += (section - s['section'] % section) % section
            s['section'] = 0
            s['width'] += 1
            flush()

    for byte in tar.getvalue()[:1536]:
        put(byte)
    put(0)
    while s['next'] < (2048 if small else 65536):
        put(s['next'])  # the string being defined: the previous one and a zero
    if not small:
        # All ones: every byte of the codes that follow is 0xff, whatever
        # the alignment, and the bits left over stay as they are.
        put(65535)
        out.extend(b'\xff' * (2 * 2000000))
    if s['count']:
        out.append(s['bits'] & 0xff)
    with open(path, 'wb') as f:
        f.write(out)


CASES = {f.__name__.replace('_', '-'): f for f in (
    zip_names, zip_links, zip_shared_data, zip_nested_members, zip_size_lie,
    iso_link_then_directory, iso_directory_loop, iso_directory_fan, ar_name_index,
    compress_bomb)}


def main(argv):
    if len(argv) == 3 and argv[1] == '--seeds':
        for name, make in CASES.items():
            if name.startswith('iso-') and shutil.which('xorriso') is None:
                continue
            make(os.path.join(argv[2], 'hostile-' + name), '/nonexistent/outside', True)
        return 0
    if len(argv) != 4 or argv[1] not in CASES:
        sys.stderr.write('usage: hostile_archives.py CASE ARCHIVE OUTSIDE | --seeds DIR\n')
        return 2
    CASES[argv[1]](argv[2], argv[3], False)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
