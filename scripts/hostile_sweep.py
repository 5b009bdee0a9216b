#!/usr/bin/env python3
"""Hostile-image sweep: corrupts the committed test images field by field and
runs the command line on every variant, looking for crashes, hangs, writes
outside the destination and recoveries larger than the medium.

Every byte read from a medium may be hostile. This sweep takes the images under
tests/fixtures/{fat,ntfs,exfat}/*.img.gz, finds their structures (FAT boot
sector, FAT entries, directory and long-name entries; NTFS boot sector, MFT
record headers, attribute headers, run lists, $DATA sizes; exFAT boot sector,
table entries and entry sets, written back with a right set checksum or not),
with the entries and records of deleted files drawn more often (recovery
believes them), and makes variants with one field set to an edge value (0, 1, 0x7F.., 0x80..,
0xFF.., one off the original, sizes and clusters beyond the volume) or with
seeded random bytes. NTFS records are changed with their update sequence
written back, so that the change is read rather than refused as torn (a few
variants change the update sequence itself).

For each variant it runs, with XDG_DATA_HOME in a folder of the variant's own:
    quarrendel probe IMG
    quarrendel scan IMG --mode deleted
    quarrendel scan IMG --mode deep --fresh
    quarrendel scan IMG --mode carve
    quarrendel recover IMG --to BOX/out-deleted --mode deleted
    quarrendel recover IMG --to BOX/out-deep --mode deep --fresh
    quarrendel recover IMG --to BOX/out-carve --mode carve
each in BOX (a folder of its own, which must hold nothing but the out-*
folders afterwards), under a time limit and a file-size limit.

It counts:
    crashes    a signal, or a sanitizer report on standard error
               ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
               "runtime error:")
    hangs      a run that did not end within the time limit
    outside    anything new beside the out-* folders in BOX or beside the
               image, or a change to the image itself
    oversized  a recovered file larger than the source image (a run stopped
               by the file-size limit counts here too)
and exits 1 when any of them is non-zero (2 for a usage error).

Use the sanitizer build (cmake --preset debug; cmake --build build/debug
--target quarrendel), then from the repository root:
    scripts/hostile_sweep.py                      # 300 variants, seed 1
    scripts/hostile_sweep.py --limit 2000 --seed 7 --jobs 2 \\
        --keep-failures /tmp/sweep-failures
    scripts/hostile_sweep.py --list --limit 20    # show variants, run nothing
    scripts/hostile_sweep.py --kind exfat --limit 200   # the exFAT images only
With --keep-failures, each failing variant is saved as NAME.img.gz beside
NAME.txt holding what failed, the command line to reproduce it and the end of
its standard error. A run over the same seed and limit makes the same
variants. It is a tool run by hand, not a test of the test suite.

Python 3 standard library only.
"""

import argparse
import concurrent.futures
import copy
import gzip
import hashlib
import os
import random
import resource
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")

# ---------------------------------------------------------------- helpers


def le(data, off, width):
    return int.from_bytes(data[off:off + width], "little")


def edge_values(width, original, extra=()):
    """The values a field of `width` bytes is set to."""
    top = (1 << (8 * width)) - 1
    values = [0, 1, top >> 1, (top >> 1) + 1, top, (original + 1) & top, (original - 1) & top]
    values += [v & top for v in extra]
    # The original with one byte replaced: a single flipped byte of a size.
    for byte in range(width):
        values.append((original & ~(0xFF << (8 * byte))) | (0xE6 << (8 * byte)))
    out = []
    for v in values:
        if v != original and v not in out:
            out.append(v)
    return out


class Mutation:
    """One change to one image: bytes written at offsets, optionally inside an
    NTFS record whose update sequence is written back afterwards."""

    def __init__(self, image, category, what, writes, record=None):
        self.image = image          # fixture name
        self.category = category
        self.what = what            # human-readable description
        self.writes = writes        # [(offset, bytes)]; offsets inside `record` when given
        self.record = record        # (record offset in the image, record size, stride) or None

    def apply(self, data):
        buf = bytearray(data)
        if self.record is None:
            for off, b in self.writes:
                buf[off:off + len(b)] = b
            return buf
        start, size, stride = self.record
        rec = bytearray(buf[start:start + size])
        ntfs_unprotect(rec, stride)
        for off, b in self.writes:
            rec[off:off + len(b)] = b
        ntfs_protect(rec, stride)
        buf[start:start + size] = rec
        return buf


# ---------------------------------------------------------------- FAT


def fat_layout(img):
    bps = le(img, 0x0B, 2)
    spc = img[0x0D]
    rsv = le(img, 0x0E, 2)
    nfats = img[0x10]
    root_entries = le(img, 0x11, 2)
    total = le(img, 0x13, 2) or le(img, 0x20, 4)
    fatsz = le(img, 0x16, 2) or le(img, 0x24, 4)
    if not bps or not spc:
        return None
    root_sectors = (root_entries * 32 + bps - 1) // bps
    data_start = rsv + nfats * fatsz + root_sectors
    clusters = (total - data_start) // spc
    bits = 12 if clusters < 4085 else 16 if clusters < 65525 else 32
    return dict(bps=bps, spc=spc, rsv=rsv, nfats=nfats, fatsz=fatsz, root_sectors=root_sectors,
                data_start=data_start, clusters=clusters, bits=bits, total=total,
                root_cluster=le(img, 0x2C, 4) if bits == 32 else 0)


def fat_entry_place(g, cluster):
    """(byte offset in the first FAT, width, shift) of a cluster's entry."""
    base = g["rsv"] * g["bps"]
    if g["bits"] == 12:
        off = base + cluster * 3 // 2
        return off, 2, 4 if cluster & 1 else 0
    if g["bits"] == 16:
        return base + cluster * 2, 2, 0
    return base + cluster * 4, 4, 0


def fat_get(img, g, cluster):
    off, width, shift = fat_entry_place(g, cluster)
    v = le(img, off, width) >> shift
    return v & (0xFFF if g["bits"] == 12 else 0xFFFF if g["bits"] == 16 else 0x0FFFFFFF)


def fat_set_writes(img, g, cluster, value):
    """Writes that set a cluster's entry in every FAT copy."""
    off, width, shift = fat_entry_place(g, cluster)
    writes = []
    for copy in range(g["nfats"]):
        o = off + copy * g["fatsz"] * g["bps"]
        old = le(img, o, width)
        if g["bits"] == 12:
            mask = 0xFFF << shift
            new = (old & ~mask) | ((value & 0xFFF) << shift)
        else:
            new = value if g["bits"] == 16 else (old & 0xF0000000) | (value & 0x0FFFFFFF)
        writes.append((o, new.to_bytes(width, "little")))
    return writes


def cluster_offset(g, cluster):
    return (g["data_start"] + (cluster - 2) * g["spc"]) * g["bps"]


def fat_directory_areas(img, g):
    """Byte ranges that hold directory entries: the fixed root area or the
    root cluster's chain, and every cluster that starts with a "." entry."""
    areas = []
    cb = g["spc"] * g["bps"]
    if g["bits"] != 32:
        start = (g["rsv"] + g["nfats"] * g["fatsz"]) * g["bps"]
        areas.append((start, g["root_sectors"] * g["bps"]))
    else:
        c, seen = g["root_cluster"], set()
        while 2 <= c < g["clusters"] + 2 and c not in seen and len(seen) < 64:
            seen.add(c)
            areas.append((cluster_offset(g, c), cb))
            c = fat_get(img, g, c)
    for c in range(2, g["clusters"] + 2):
        off = cluster_offset(g, c)
        if off + 64 > len(img):
            break
        if img[off:off + 11] == b".          " and img[off + 11] & 0x10 and img[off + 32:off + 34] == b"..":
            areas.append((off, cb))
    return areas


def fat_mutations(name, img):
    g = fat_layout(img)
    if g is None:
        return {}
    volume_bytes = g["total"] * g["bps"]
    cats = {"fat-boot": [], "fat-table": [], "fat-entry": [], "fat-longname": [], "fat-random": [],
            "fat-deleted-entry": []}

    def field(cat, what, off, width, extra=()):
        original = le(img, off, width)
        for v in edge_values(width, original, extra):
            cats[cat].append(Mutation(name, cat, "%s = %#x" % (what, v), [(off, v.to_bytes(width, "little"))]))

    # Boot sector.
    for off, width, what in ((0x0B, 2, "bytes per sector"), (0x0D, 1, "sectors per cluster"),
                             (0x0E, 2, "reserved sectors"), (0x10, 1, "FAT count"),
                             (0x11, 2, "root entries"), (0x13, 2, "total sectors 16"),
                             (0x16, 2, "sectors per FAT 16"), (0x20, 4, "total sectors 32"),
                             (0x24, 4, "sectors per FAT 32"), (0x2C, 4, "root cluster"),
                             (0x30, 2, "FSInfo sector"), (0x1FE, 2, "boot signature")):
        field("fat-boot", "boot %s" % what, off, width, (g["total"] * 2, g["clusters"] + 2))

    # Table entries of the clusters in use, and a few free ones.
    used = [c for c in range(2, min(g["clusters"] + 2, 4096)) if fat_get(img, g, c) != 0]
    free = [c for c in range(2, min(g["clusters"] + 2, 4096)) if fat_get(img, g, c) == 0][:64]
    end = 0xFFF if g["bits"] == 12 else 0xFFFF if g["bits"] == 16 else 0x0FFFFFFF
    for c in used + free:
        for v in (0, 1, c, c - 1, c + 1, g["clusters"] + 1, g["clusters"] + 2, end - 8, end - 7, end, 2):
            cats["fat-table"].append(Mutation(name, "fat-table", "FAT[%d] = %#x" % (c, v),
                                              fat_set_writes(img, g, c, v & end)))

    # Directory entries, short and long.
    for start, length in fat_directory_areas(img, g):
        for off in range(start, min(start + length, len(img)) - 31, 32):
            first = img[off]
            if first == 0:
                continue
            attr = img[off + 11]
            if attr == 0x0F:
                at = "long-name entry at %#x" % off
                field("fat-longname", at + " sequence", off, 1)
                field("fat-longname", at + " checksum", off + 13, 1)
                field("fat-longname", at + " attribute", off + 11, 1)
                field("fat-longname", at + " first cluster", off + 26, 2)
                for char in (1, 3, 14, 16, 28):
                    for v in (0x002F, 0x005C, 0x002E, 0x0000, 0xFFFF, 0xD800, 0x0001):
                        cats["fat-longname"].append(Mutation(
                            name, "fat-longname", "%s char %d = %#x" % (at, char, v),
                            [(off + char, v.to_bytes(2, "little"))]))
                continue
            at = "entry %r at %#x" % (bytes(img[off:off + 11]).decode("latin-1").strip(), off)
            # Deleted entries are the ones recovery believes.
            sized = "fat-deleted-entry" if first == 0xE5 else "fat-entry"
            field(sized, at + " size", off + 28, 4, (volume_bytes, volume_bytes + 1, volume_bytes * 2))
            field(sized, at + " first cluster low", off + 26, 2, (g["clusters"] + 2, 0xFFF7))
            field(sized, at + " first cluster high", off + 20, 2)
            field("fat-entry", at + " attribute", off + 11, 1, (0x10, 0x08, 0x0F, 0x3F))
            for name_bytes in (b"..         ", b".          ", b"/ETC/PASSWD", b"\x00" * 11, b"\xe5AAAAAAAAAA",
                               b"\x05" + bytes(img[off + 1:off + 11]), b"A/B     TXT", b"\xff" * 11):
                cats["fat-entry"].append(Mutation(name, "fat-entry", "%s name = %r" % (at, name_bytes),
                                                  [(off, name_bytes)]))

    # Seeded random bytes over the boot sector, the table and the directories.
    areas = [(0, 512), (g["rsv"] * g["bps"], min(g["fatsz"] * g["bps"], 8192))] + fat_directory_areas(img, g)
    for area_start, area_len in areas:
        cats["fat-random"].append((area_start, area_len))
    return cats


# ---------------------------------------------------------------- NTFS


def ntfs_unprotect(rec, stride):
    usa = le(rec, 4, 2)
    count = le(rec, 6, 2)
    for i in range(1, count):
        end = i * stride
        if usa + 2 * i + 2 > len(rec) or end > len(rec):
            break
        rec[end - 2:end] = rec[usa + 2 * i:usa + 2 * i + 2]


def ntfs_protect(rec, stride):
    usa = le(rec, 4, 2)
    count = le(rec, 6, 2)
    if usa + 2 > len(rec):
        return
    usn = rec[usa:usa + 2]
    for i in range(1, count):
        end = i * stride
        if usa + 2 * i + 2 > len(rec) or end > len(rec):
            break
        rec[usa + 2 * i:usa + 2 * i + 2] = rec[end - 2:end]
        rec[end - 2:end] = usn


def ntfs_layout(img):
    bps = le(img, 0x0B, 2)
    spc = img[0x0D]
    if img[3:11] != b"NTFS    " or not bps or not spc:
        return None
    cluster = bps * spc
    cpr = struct.unpack_from("<b", img, 0x40)[0]
    record = cpr * cluster if cpr > 0 else 1 << -cpr
    return dict(bps=bps, spc=spc, cluster=cluster, record=record, total=le(img, 0x28, 8),
                mft=le(img, 0x30, 8) * cluster, stride=bps if bps <= record else record)


def ntfs_attributes(rec):
    """(offset, type, length, non-resident) of each attribute in a repaired record."""
    out = []
    off = le(rec, 0x14, 2)
    in_use = min(le(rec, 0x18, 4), len(rec))
    while off + 16 <= in_use:
        kind = le(rec, off, 4)
        length = le(rec, off + 4, 4)
        if kind in (0, 0xFFFFFFFF) or length < 16 or off + length > in_use:
            break
        out.append((off, kind, length, rec[off + 8]))
        off += length
    return out


def ntfs_mutations(name, img):
    g = ntfs_layout(img)
    if g is None:
        return {}
    volume_bytes = g["total"] * g["bps"]
    cats = {"ntfs-boot": [], "ntfs-header": [], "ntfs-attribute": [], "ntfs-runlist": [], "ntfs-data-size": [],
            "ntfs-update-sequence": [], "ntfs-random": [], "ntfs-deleted-file": []}

    for off, width, what in ((0x0B, 2, "bytes per sector"), (0x0D, 1, "sectors per cluster"),
                             (0x28, 8, "total sectors"), (0x30, 8, "$MFT cluster"), (0x38, 8, "$MFTMirr cluster"),
                             (0x40, 1, "clusters per record"), (0x44, 1, "clusters per index block"),
                             (0x1FE, 2, "boot signature")):
        original = le(img, off, width)
        for v in edge_values(width, original, (g["total"] * 2, g["total"] // g["spc"] + 1, 0xF6, 0xE0)):
            cats["ntfs-boot"].append(Mutation(name, "ntfs-boot", "boot %s = %#x" % (what, v),
                                              [(off, v.to_bytes(width, "little"))]))

    size, stride = g["record"], g["stride"]
    for number in range(0, 256):
        start = g["mft"] + number * size
        if start + size > len(img) or img[start:start + 4] != b"FILE":
            continue
        rec = bytearray(img[start:start + size])
        ntfs_unprotect(rec, stride)
        place = (start, size, stride)
        # The records of deleted files are the ones recovery believes: every
        # change to their attributes is also drawn from a list of its own.
        before = {c: len(cats[c]) for c in ("ntfs-attribute", "ntfs-runlist", "ntfs-data-size")}

        def field(cat, what, off, width, extra=(), rec=rec, place=place, number=number):
            original = le(rec, off, width)
            for v in edge_values(width, original, extra):
                cats[cat].append(Mutation(name, cat, "record %d %s = %#x" % (number, what, v),
                                          [(off, v.to_bytes(width, "little"))], place))

        for off, width, what in ((0x04, 2, "update sequence offset"), (0x06, 2, "update sequence count"),
                                 (0x14, 2, "first attribute offset"), (0x16, 2, "flags"),
                                 (0x18, 4, "bytes in use"), (0x1C, 4, "bytes allocated"),
                                 (0x20, 8, "base record"), (0x2C, 4, "record number")):
            field("ntfs-header", what, off, width, (size, size + 8))
        # The update sequence itself, changed where it lies (a torn record).
        usa = le(rec, 4, 2)
        for i in range(0, le(rec, 6, 2)):
            for v in (b"\x00\x00", b"\xff\xff", b"\x01\x00"):
                cats["ntfs-update-sequence"].append(Mutation(
                    name, "ntfs-update-sequence", "record %d update sequence word %d = %s" % (number, i, v.hex()),
                    [(start + usa + 2 * i, v)]))

        for off, kind, length, nonres in ntfs_attributes(rec):
            at = "attribute %#x at %#x" % (kind, off)
            field("ntfs-attribute", at + " type", off, 4, (0x80, 0x20, 0xFFFFFFFF, 0xFDFDFDFD))
            field("ntfs-attribute", at + " length", off + 4, 4, (size, size - off, 0x18, 0x40))
            field("ntfs-attribute", at + " non-resident", off + 8, 1)
            field("ntfs-attribute", at + " name length", off + 9, 1)
            field("ntfs-attribute", at + " name offset", off + 10, 2, (length, size))
            field("ntfs-attribute", at + " flags", off + 12, 2, (0x0001, 0x4000, 0x8000))
            if not nonres:
                field("ntfs-attribute", at + " value length", off + 0x10, 4, (length, size, volume_bytes))
                field("ntfs-attribute", at + " value offset", off + 0x14, 2, (length, size))
                if kind == 0x30:
                    value = off + le(rec, off + 0x14, 2)
                    field("ntfs-attribute", at + " name characters", value + 0x40, 1)
                    field("ntfs-attribute", at + " parent", value, 8, (number, 5, 0xFFFFFFFFFFFF))
                continue
            if length < 0x40:
                continue
            field("ntfs-attribute", at + " first VCN", off + 0x10, 8)
            field("ntfs-attribute", at + " last VCN", off + 0x18, 8)
            field("ntfs-attribute", at + " run list offset", off + 0x20, 2, (length, size))
            field("ntfs-attribute", at + " compression unit", off + 0x22, 2, (4, 16, 64))
            sizes = "ntfs-data-size" if kind == 0x80 else "ntfs-attribute"
            for rel, what in ((0x28, "allocated size"), (0x30, "real size"), (0x38, "initialized size")):
                field(sizes, "%s %s" % (at, what), off + rel, 8,
                      (volume_bytes, volume_bytes + 1, volume_bytes * 2, 1 << 40))
            runs = off + le(rec, off + 0x20, 2)
            pos = runs
            while pos < off + length:
                header = rec[pos]
                for v in sorted({0x00, 0x01, 0x7F, 0x80, 0xFF, 0x11, 0x08, 0x48, header ^ 0x10, header ^ 0x01}):
                    if v != header:
                        cats["ntfs-runlist"].append(Mutation(
                            name, "ntfs-runlist", "record %d %s run-list byte %d = %#x" % (
                                number, at, pos - runs, v), [(pos, bytes([v]))], place))
                if header == 0:
                    break
                # Every byte of the pair too.
                for k in range(1, 1 + (header & 0x0F) + (header >> 4)):
                    if pos + k >= off + length:
                        break
                    for v in (0x00, 0x7F, 0x80, 0xFF):
                        if v != rec[pos + k]:
                            cats["ntfs-runlist"].append(Mutation(
                                name, "ntfs-runlist", "record %d %s run-list byte %d = %#x" % (
                                    number, at, pos + k - runs, v), [(pos + k, bytes([v]))], place))
                pos += 1 + (header & 0x0F) + (header >> 4)
        if number >= 16 and le(rec, 0x16, 2) & 1 == 0:
            for c, n in before.items():
                cats["ntfs-deleted-file"] += cats[c][n:]
        cats["ntfs-random"].append((start, size))
    cats["ntfs-random"].append((0, 512))
    return cats


# ---------------------------------------------------------------- exFAT


def exfat_checksum(entries):
    """The set checksum, with every entry's in-use bit taken as set."""
    total = 0
    for i, b in enumerate(entries):
        if i in (2, 3):
            continue
        if i % 32 == 0:
            b |= 0x80
        total = ((0x8000 if total & 1 else 0) + (total >> 1) + b) & 0xFFFF
    return total


def exfat_mutations(name, img):
    if img[3:11] != b"EXFAT   ":
        return {}
    bps = 1 << img[108]
    cluster = bps << img[109]
    fat = le(img, 80, 4) * bps
    heap = le(img, 88, 4) * bps
    clusters = le(img, 92, 4)
    volume_bytes = le(img, 72, 8) * bps
    cats = {"exfat-boot": [], "exfat-table": [], "exfat-set": [], "exfat-deleted-set": [], "exfat-raw-set": [],
            "exfat-random": []}

    def field(cat, what, off, width, extra=()):
        original = le(img, off, width)
        for v in edge_values(width, original, extra):
            cats[cat].append(Mutation(name, cat, "%s = %#x" % (what, v), [(off, v.to_bytes(width, "little"))]))

    for off, width, what in ((72, 8, "volume length"), (80, 4, "FAT offset"), (84, 4, "FAT length"),
                             (88, 4, "heap offset"), (92, 4, "cluster count"), (96, 4, "root cluster"),
                             (108, 1, "sector shift"), (109, 1, "cluster shift"), (110, 1, "FAT count"),
                             (510, 2, "boot signature")):
        field("exfat-boot", "boot " + what, off, width, (clusters + 2, volume_bytes // bps * 2))

    used = [c for c in range(2, min(clusters + 2, 4096)) if le(img, fat + 4 * c, 4) != 0]
    for c in used:
        for v in (0, 1, c, c - 1, c + 1, clusters + 1, clusters + 2, 0xFFFFFFF7, 0xFFFFFFFF, 2):
            cats["exfat-table"].append(Mutation(name, "exfat-table", "FAT[%d] = %#x" % (c, v),
                                                [(fat + 4 * c, (v & 0xFFFFFFFF).to_bytes(4, "little"))]))

    # Entry sets anywhere in the heap. A changed field is written with the
    # set checksum made right again (so that it is believed), and in the
    # raw category without (so that the set must be refused).
    for off in range(heap, len(img) - 95, 32):
        if img[off] & 0x7F != 0x05 or img[off + 32] & 0x7F != 0x40:
            continue
        count = img[off + 1] + 1
        if off + 32 * count > len(img) or exfat_checksum(img[off:off + 32 * count]) != le(img, off + 2, 2):
            continue
        cat = "exfat-deleted-set" if img[off] == 0x05 else "exfat-set"
        at = "set at %#x" % off
        for rel, width, what, extra in ((1, 1, "secondary count", (0, 1, 2, 18, 255)),
                                        (4, 2, "attributes", (0x10, 0x20, 0xFFFF)),
                                        (33, 1, "stream flags", (0, 1, 2, 3)),
                                        (35, 1, "name length", (0, 1, 15, 16, 255)),
                                        (40, 8, "valid length", (volume_bytes, volume_bytes + 1)),
                                        (52, 4, "first cluster", (0, 1, clusters + 1, clusters + 2, le(img, 96, 4))),
                                        (56, 8, "data length", (volume_bytes, volume_bytes + 1, 1 << 62)),
                                        (66, 2, "name char 1", (0x2F, 0x2E, 0, 0xD800)),
                                        (68, 2, "name char 2", (0x2F, 0x2E, 0, 0xDC00))):
            original = le(img, off + rel, width)
            for v in edge_values(width, original, extra):
                count2 = (v + 1) if rel == 1 else count
                entries = bytearray(img[off:off + 32 * max(count, min(count2, 256))])
                if len(entries) < 32 * max(count, 2):
                    continue
                entries[rel:rel + width] = v.to_bytes(width, "little")
                raw = Mutation(name, "exfat-raw-set", "%s %s = %#x (checksum left)" % (at, what, v),
                               [(off + rel, v.to_bytes(width, "little"))])
                cats["exfat-raw-set"].append(raw)
                if len(entries) >= 32 * count2:
                    entries[2:4] = exfat_checksum(entries[:32 * count2]).to_bytes(2, "little")
                    cats[cat].append(Mutation(name, cat, "%s %s = %#x" % (at, what, v), [(off, bytes(entries))]))

    areas = [(0, 512), (fat, min(le(img, 84, 4) * bps, 8192)), (heap, min(len(img) - heap, 64 * cluster))]
    for area_start, area_len in areas:
        cats["exfat-random"].append((area_start, area_len))
    return cats


# ---------------------------------------------------------------- variants


def random_mutation(name, category, areas, rng):
    start, length = rng.choice(areas)
    writes = []
    for _ in range(rng.randint(1, 8)):
        off = start + rng.randrange(max(1, length))
        writes.append((off, bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))))
    what = "random bytes at " + ", ".join("%#x" % off for off, _ in writes)
    return Mutation(name, category, what, writes)


def load_fixtures(kinds=("fat", "ntfs", "exfat")):
    images = {}
    for sub in kinds:
        folder = os.path.join(REPO, "tests", "fixtures", sub)
        for entry in sorted(os.listdir(folder)):
            if entry.endswith(".img.gz"):
                with gzip.open(os.path.join(folder, entry), "rb") as f:
                    images[entry[:-len(".img.gz")]] = (sub, f.read())
    return images


def make_variants(images, limit, seed):
    rng = random.Random(seed)
    per_image = {}
    for name, (kind, data) in images.items():
        mutate = {"fat": fat_mutations, "ntfs": ntfs_mutations, "exfat": exfat_mutations}[kind]
        cats = mutate(name, data)
        per_image[name] = {c: m for c, m in cats.items() if m}
    names = sorted(per_image)
    variants = []
    for i in range(limit):
        name = names[i % len(names)]
        category = rng.choice(sorted(per_image[name]))
        pool = per_image[name][category]
        if category.endswith("-random"):
            variants.append(random_mutation(name, category, pool, rng))
        else:
            chosen = copy.copy(rng.choice(pool))
            chosen.category = category  # the list it was drawn from
            variants.append(chosen)
    return variants


# ---------------------------------------------------------------- running


def commands(image, box):
    out = lambda mode: os.path.join(box, "out-" + mode.split()[0])
    cmds = [["probe", image],
            ["scan", image, "--mode", "deleted"],
            ["scan", image, "--mode", "deep", "--fresh"],
            ["scan", image, "--mode", "carve"]]
    for mode in ("deleted", "deep --fresh", "carve"):
        cmds.append(["recover", image, "--to", out(mode), "--mode"] + mode.split())
    return cmds


class Tally:
    KINDS = ("crash", "hang", "outside", "oversized")

    def __init__(self):
        self.lock = threading.Lock()
        self.variants = self.runs = 0
        self.counts = dict.fromkeys(self.KINDS, 0)
        self.failures = []  # (variant number, kind, mutation, argv, stderr tail)


def listing(folder):
    found = set()
    for root, dirs, files in os.walk(folder):
        for n in dirs + files:
            found.add(os.path.relpath(os.path.join(root, n), folder))
    return found


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def run_variant(number, mutation, data, args, tally):
    work = tempfile.mkdtemp(prefix="aq-sweep-")
    try:
        image = os.path.join(work, "variant.img")
        with open(image, "wb") as f:
            f.write(mutation.apply(data))
        image_size = os.path.getsize(image)
        image_digest = digest(image)
        box = os.path.join(work, "box")
        os.mkdir(box)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
        # A recovery that believes a hostile size is stopped long before it
        # can fill the disk; the signal it gets is counted as oversized.
        size_limit = max(4 * image_size, 256 << 20)

        def limits():
            resource.setrlimit(resource.RLIMIT_FSIZE, (size_limit, size_limit))

        problems = []
        reported = set()  # strays already counted
        for cmd in commands(image, box):
            argv = [args.binary] + cmd
            kind, tail = None, ""
            try:
                proc = subprocess.Popen(argv, cwd=box, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        start_new_session=True, preexec_fn=limits)
                try:
                    _, err = proc.communicate(timeout=args.timeout)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    _, err = proc.communicate()
                    kind = "hang"
                text = err.decode("utf-8", "replace")
                tail = text[-4000:]
                if kind is None:
                    if proc.returncode == -signal.SIGXFSZ:
                        kind = "oversized"
                    elif proc.returncode < 0 or any(m in text for m in SANITIZER_MARKS):
                        kind = "crash"
            except OSError as e:
                kind, tail = "crash", "could not run: %s" % e
            if kind is None and cmd[0] == "recover":
                out = cmd[cmd.index("--to") + 1]
                for root, _, files in os.walk(out):
                    for n in files:
                        p = os.path.join(root, n)
                        if not os.path.islink(p) and os.path.getsize(p) > image_size:
                            kind, tail = "oversized", "%s is %d bytes, the image %d" % (
                                p, os.path.getsize(p), image_size)
            if kind is None:
                stray = {p for p in listing(box) if p.split(os.sep)[0] not in ("out-deleted", "out-deep",
                                                                             "out-carve")}
                stray |= set(os.listdir(work)) - {"variant.img", "box", "data"}
                stray -= reported
                reported |= stray
                if stray:
                    kind, tail = "outside", "written outside the destination: %s" % sorted(stray)[:10]
                elif os.path.getsize(image) != image_size or digest(image) != image_digest:
                    kind, tail = "outside", "the source image changed"
            problems.append(kind)
            with tally.lock:
                tally.runs += 1
                if kind:
                    tally.counts[kind] += 1
                    tally.failures.append((number, kind, mutation, cmd, tail))
            if kind:
                keep_failure(number, kind, mutation, cmd, tail, image, args)
        with tally.lock:
            tally.variants += 1
            done = tally.variants
        if args.verbose or any(problems):
            status = ", ".join(sorted({p for p in problems if p})) or "ok"
            print("[%d/%d] %s %s: %s" % (done, args.limit, mutation.image, mutation.what, status), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def keep_failure(number, kind, mutation, cmd, tail, image, args):
    if not args.keep_failures:
        return
    os.makedirs(args.keep_failures, exist_ok=True)
    stem = os.path.join(args.keep_failures, "variant-%05d-%s-%s" % (number, mutation.image, kind))
    if not os.path.exists(stem + ".img.gz"):
        with open(image, "rb") as src, gzip.open(stem + ".img.gz", "wb") as dst:
            shutil.copyfileobj(src, dst)
    with open(stem + ".txt", "a") as f:
        f.write("fixture: %s\nchange: %s (%s)\nfailure: %s\n" % (mutation.image, mutation.what,
                                                                  mutation.category, kind))
        box = os.path.join(os.path.dirname(image), "box")
        shown = ["VARIANT.img" if a == image else a.replace(box, "OUT") for a in cmd]
        f.write("reproduce: gunzip -c %s.img.gz > VARIANT.img && rm -rf OUT && XDG_DATA_HOME=$(mktemp -d) %s\n" % (
            os.path.basename(stem), " ".join(shlex.quote(a) for a in [args.binary] + shown)))
        f.write("stderr (end):\n%s\n\n" % tail)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", nargs="?", default=os.path.join(REPO, "build", "debug", "src", "cli", "quarrendel"),
                        help="the quarrendel to run (default: the sanitizer build's)")
    parser.add_argument("--limit", type=int, default=300, help="number of variants (default 300)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the variant choice and random bytes")
    parser.add_argument("--jobs", type=int, default=2, help="variants run at once (default 2)")
    parser.add_argument("--timeout", type=float, default=60, help="seconds one run may take (default 60)")
    parser.add_argument("--keep-failures", metavar="DIR", help="save each failing variant and its command here")
    parser.add_argument("--list", action="store_true", help="print the variants and run nothing")
    parser.add_argument("--kind", action="append", choices=["fat", "ntfs", "exfat"],
                        help="only the images of this file system (repeatable; default all)")
    parser.add_argument("--verbose", action="store_true", help="print every variant, not only failing ones")
    args = parser.parse_args()
    if args.limit < 1 or args.jobs < 1:
        parser.error("--limit and --jobs must be at least 1")
    args.binary = os.path.abspath(args.binary)
    if args.keep_failures:
        args.keep_failures = os.path.abspath(args.keep_failures)

    images = load_fixtures(tuple(args.kind) if args.kind else ("fat", "ntfs", "exfat"))
    variants = make_variants(images, args.limit, args.seed)
    if args.list:
        for i, m in enumerate(variants):
            print("%5d %-14s %-22s %s" % (i, m.image, m.category, m.what))
        return 0
    if not os.access(args.binary, os.X_OK):
        print("hostile_sweep: %s is not an executable (build it: cmake --build build/debug --target quarrendel)"
              % args.binary, file=sys.stderr)
        return 2

    tally = Tally()
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(run_variant, i, m, images[m.image][1], args, tally) for i, m in enumerate(variants)]
        for f in concurrent.futures.as_completed(futures):
            f.result()
    elapsed = time.monotonic() - started

    by_category = {}
    for m in variants:
        by_category[m.category] = by_category.get(m.category, 0) + 1
    c = tally.counts
    print("variants %d, runs %d, crashes %d, hangs %d, written outside %d, oversized %d (%.0f s, seed %d)" % (
        tally.variants, tally.runs, c["crash"], c["hang"], c["outside"], c["oversized"], elapsed, args.seed))
    print("variants by kind: " + ", ".join("%s %d" % kv for kv in sorted(by_category.items())))
    for number, kind, mutation, cmd, tail in sorted(tally.failures, key=lambda f: f[0]):
        first = next((line for line in tail.splitlines() if any(m in line for m in SANITIZER_MARKS)),
                     tail.strip().splitlines()[-1] if tail.strip() else "")
        print("  %s: variant %d, %s %s: quarrendel %s\n      %s" % (
            kind, number, mutation.image, mutation.what, " ".join(cmd[:1] + cmd[2:]), first[:200]))
    return 1 if sum(c.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
