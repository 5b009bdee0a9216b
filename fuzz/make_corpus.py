#!/usr/bin/env python3
"""Builds the seed corpora of the fuzz targets from the test fixtures.

    python3 fuzz/make_corpus.py [--cli build/fuzz/src/cli/quarrendel]

Writes fuzz/corpus/<target>/ (small files, named by content). The FAT and
NTFS seeds are cut from tests/fixtures images; the scan-log seeds are the
logs of real scans of the FAT fixtures; the whole-engine seeds are tiny
FAT12 images made by mkfs.fat and mtools."""
import argparse
import gzip
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIX = os.path.join(ROOT, "tests", "fixtures")
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def put(target, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def image(name):
    with gzip.open(os.path.join(FIX, name), "rb") as f:
        return f.read()


# --- FAT: boot sector and directory sectors --------------------------------
def fat_seeds():
    for fixture in ("fat/fat12.img.gz", "fat/fat16.img.gz", "fat/fat32.img.gz"):
        img = image(fixture)
        boot = img[:512]
        bps, spc = struct.unpack_from("<HB", boot, 11)
        reserved, fats, root_entries, total16 = struct.unpack_from("<HBHH", boot, 14)
        fat16_size = struct.unpack_from("<H", boot, 22)[0]
        total32, fat32_size, _, _, root_cluster = struct.unpack_from("<IIHHI", boot, 32)
        total = total16 or total32
        fat32 = boot[82:90] == b"FAT32   "
        fat_size = fat32_size if fat32 else fat16_size
        root_sectors = (root_entries * 32 + bps - 1) // bps
        data_start = reserved + fats * fat_size + root_sectors
        if fat32:
            root = data_start + (root_cluster - 2) * spc
        else:
            root = reserved + fats * fat_size
        head = struct.pack("<I", total)
        for flags, sectors in ((0, 2), (1, 4), (3, 1)):
            block = img[root * bps:(root + sectors) * bps]
            put("fat_boot_and_entries_fuzzer", head + bytes([flags]) + boot + block)
        # The first directory clusters of the data area (subfolders, deleted entries).
        found = 0
        for c in range(2, 400):
            at = (data_start + (c - 2) * spc) * bps
            block = img[at:at + bps]
            if block[:11] == b".          " and block[32:43] == b"..         ":
                put("fat_boot_and_entries_fuzzer", head + bytes([2]) + boot + img[at:at + spc * bps][:2048])
                found += 1
                if found == 3:
                    break


# --- NTFS: file records, run lists, LZNT1 units -----------------------------
def fixup(rec, bps):
    rec = bytearray(rec)
    usa, count = struct.unpack_from("<HH", rec, 4)
    for i in range(1, count):
        end = i * 512 - 2
        if end + 2 > len(rec):
            break
        rec[end:end + 2] = rec[usa + 2 * i:usa + 2 * i + 2]
    return bytes(rec)


def attributes(rec):
    off = struct.unpack_from("<H", rec, 0x14)[0]
    used = struct.unpack_from("<I", rec, 0x18)[0]
    while off + 16 <= min(used, len(rec)):
        typ, length = struct.unpack_from("<II", rec, off)
        if typ == 0xFFFFFFFF or length == 0 or off + length > len(rec):
            return
        yield typ, rec[off:off + length]
        off += length


def decode_runs(attr):
    pos = struct.unpack_from("<H", attr, 0x20)[0]
    lcn = 0
    runs = []
    while pos < len(attr) and attr[pos]:
        h = attr[pos]
        lb, ob = h & 15, h >> 4
        length = int.from_bytes(attr[pos + 1:pos + 1 + lb], "little")
        if ob:
            lcn += int.from_bytes(attr[pos + 1 + lb:pos + 1 + lb + ob], "little", signed=True)
            runs.append((lcn, length))
        else:
            runs.append((None, length))
        pos += 1 + lb + ob
    return runs


def ntfs_seeds():
    layouts = {512: 0, 1024: 1, 2048: 2, 4096: 3}
    units = 0
    runs = 0
    for fixture in ("ntfs/ntfs-basic.img.gz", "ntfs/ntfs-4k.img.gz", "ntfs/ntfs-attrlist.img.gz",
                    "ntfs/ntfs-stale.img.gz"):
        img = image(fixture)
        bps = struct.unpack_from("<H", img, 11)[0]
        spc = img[13]
        cluster = bps * spc
        mft = struct.unpack_from("<Q", img, 0x30)[0] * cluster
        raw = struct.unpack_from("<b", img, 0x40)[0]
        rsize = raw * cluster if raw > 0 else 1 << -raw
        spc_bits = spc.bit_length() - 1
        kinds = set()
        for n in range(0, 120):
            rec = img[mft + n * rsize:mft + (n + 1) * rsize]
            if rec[:4] != b"FILE":
                continue
            # The record as stored (the fuzzer applies the fixup itself).
            sig = tuple(sorted({(t, a[8], struct.unpack_from("<H", a, 12)[0] & 0xFF) for t, a in attributes(fixup(rec, bps))}))
            if sig not in kinds or (n < 6 and fixture.endswith("basic.img.gz")):
                kinds.add(sig)
                put("ntfs_file_record_fuzzer", bytes([layouts[bps] | (spc_bits << 2), 0]) + rec)
            fixed = fixup(rec, bps)
            for typ, attr in attributes(fixed):
                if not attr[8]:
                    continue
                runs += 1
                if runs % 4 == 1 and runs < 80:
                    put("ntfs_runs_and_lznt1_fuzzer", bytes([0]) + struct.pack("<H", 0x40) + bytes([20]) + attr)
                compressed = struct.unpack_from("<H", attr, 12)[0] & 0xFF
                if typ == 0x80 and compressed and units < 4:
                    # The first compression unit: its stored clusters before the hole.
                    stored = b""
                    for lcn, length in decode_runs(attr)[:1]:
                        if lcn is not None and length <= 3:
                            stored = img[lcn * cluster:(lcn + length) * cluster]
                    if stored:
                        put("ntfs_runs_and_lznt1_fuzzer", bytes([1, 15]) + stored)
                        units += 1


# --- Scan logs and the resume index, from real scans ------------------------
def scan_seeds(cli):
    work = tempfile.mkdtemp(dir="/dev/shm", prefix="aq-corpus-")
    try:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
        for fixture in ("fat/fat12.img.gz", "fat/fat32.img.gz", "ntfs/ntfs-stale.img.gz"):
            img = os.path.join(work, os.path.basename(fixture)[:-3])
            with open(img, "wb") as f:
                f.write(image(fixture))
            for mode in ("deleted", "deep"):
                subprocess.run([cli, "scan", img, "--mode", mode], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=False)
        for dirpath, _, files in os.walk(env["XDG_DATA_HOME"]):
            for name in files:
                path = os.path.join(dirpath, name)
                if name == "config":
                    with open(path, "rb") as f:
                        put("resume_index_fuzzer", f.read())
                if name.endswith("_Relation") or name.endswith("_DirInfo") or "." in name or name == "config":
                    continue
                with open(path, "rb") as f:
                    records = f.read()[:63 * 346]
                relation = b""
                dirinfo = b""
                if os.path.exists(path + "_Relation"):
                    relation = open(path + "_Relation", "rb").read()[:4096]
                if os.path.exists(path + "_DirInfo"):
                    dirinfo = open(path + "_DirInfo", "rb").read()[:20 * 268]
                put("scan_log_fuzzer", bytes([len(records) // 346]) + struct.pack("<H", len(relation)) + records +
                    relation + dirinfo)
    finally:
        shutil.rmtree(work)


# --- Resume indexes naming the resume target's own folders -------------------
def resume_record(drive, first, count, free, time, image, folder):
    def field(text):
        units = text.encode("utf-16-le")[:520]
        return units + bytes(520 - len(units))
    rec = struct.pack("<iIQQ5QQQ", drive, 0, first, count, 11, 22, 33, 44, 55, free, time)
    return rec + field(image) + field(folder)


def resume_seeds():
    root = "/dev/shm/aq-fuzz-resume"
    image_time = (1700000000 + 11644473600) * 10**7
    found = resume_record(0, 0, 1, 0, image_time, root + "/image.img", root + "/ScanLog/1/")
    stale = resume_record(0, 0, 1, 0, 1234, root + "/image.img", root + "/ScanLog/2/")
    escape = resume_record(0, 0, 1, 0, 99, root + "/image.img", root + "/ScanLog/../outside/")
    outside = resume_record(0, 0, 1, 0, 99, root + "/image.img", root + "/outside")
    device = resume_record(3, 2048, 4096, 77, 0, "", root + "/ScanLog/2/")
    for records in ((found, device), (stale, found), (escape,), (outside, stale), (device, escape)):
        put("resume_index_fuzzer", struct.pack("<Q", 5) + b"".join(records))


# --- Tiny FAT12 images for the whole engine --------------------------------
def engine_seeds():
    work = tempfile.mkdtemp(dir="/dev/shm", prefix="aq-corpus-")
    try:
        for kib, cluster in ((64, 1), (160, 2)):
            img = os.path.join(work, "tiny%d.img" % kib)
            subprocess.run(["mkfs.fat", "-C", "-F", "12", "-s", str(cluster), "-i", "1234abcd", "-n", "TINY", img, str(kib)],
                           check=True, stdout=subprocess.DEVNULL)
            env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
            src = os.path.join(work, "f")
            with open(src, "wb") as f:
                f.write(b"".join(b"line %05d of a small text file\n" % i for i in range(120)))
            run = lambda *a: subprocess.run(list(a), env=env, check=True)
            run("mmd", "-i", img, "::/Photos")
            run("mcopy", "-i", img, src, "::/Photos/A holiday picture with a long name.txt")
            run("mcopy", "-i", img, src, "::/short.txt")
            run("mcopy", "-i", img, src, "::/Photos/gone.txt")
            run("mdel", "-i", img, "::/Photos/gone.txt")
            run("mcopy", "-i", img, src, "::/deleted with long name.txt")
            run("mdel", "-i", img, "::/deleted with long name.txt")
            with open(img, "rb") as f:
                put("whole_engine_fuzzer", f.read())
        # FAT16 needs 4085 clusters: the image keeps the volume's first
        # 128 KiB (boot sector, tables, root folder and the first files).
        img = os.path.join(work, "fat16.img")
        subprocess.run(["mkfs.fat", "-C", "-F", "16", "-s", "1", "-i", "1234abcd", "-n", "TINY16", img, "2200"], check=True,
                       stdout=subprocess.DEVNULL)
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        for a in (["mmd", "-i", img, "::/Folder with a long name"],
                  ["mcopy", "-i", img, src, "::/Folder with a long name/kept.txt"],
                  ["mcopy", "-i", img, src, "::/Folder with a long name/removed file.txt"],
                  ["mdel", "-i", img, "::/Folder with a long name/removed file.txt"],
                  ["mcopy", "-i", img, src, "::/ROOT.TXT"]):
            subprocess.run(a, env=env, check=True)
        with open(img, "rb") as f:
            put("whole_engine_fuzzer", f.read()[:128 * 1024])
    finally:
        shutil.rmtree(work)


def ntfs_engine_seed():
    """The boot sector and $MFT of a 2 MiB NTFS volume made by mkntfs and
    filled through ntfs-3g (root needed for the mount): the image stops after
    the records, so file data reads past its end."""
    work = tempfile.mkdtemp(dir="/dev/shm", prefix="aq-corpus-")
    img, mnt = os.path.join(work, "tiny.img"), os.path.join(work, "mnt")
    try:
        with open(img, "wb") as f:
            f.truncate(2 << 20)
        subprocess.run(["mkntfs", "-F", "-Q", "-q", "-c", "4096", "-L", "TINY", img], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.mkdir(mnt)
        subprocess.run(["ntfs-3g", img, mnt], check=True)
        try:
            with open(os.path.join(mnt, "small.txt"), "w") as f:
                f.write("hello small resident file\n")
            os.mkdir(os.path.join(mnt, "Photos"))
            with open(os.path.join(mnt, "Photos", "A long picture name.txt"), "wb") as f:
                f.write(b"x" * 20000)
            with open(os.path.join(mnt, "Photos", "gone.txt"), "wb") as f:
                f.write(b"y" * 9000)
            os.remove(os.path.join(mnt, "Photos", "gone.txt"))
        finally:
            subprocess.run(["umount", mnt], check=True)
        with open(img, "rb") as f:
            put("whole_engine_fuzzer", f.read()[:96 * 1024])
    except (OSError, subprocess.CalledProcessError) as e:
        print("no NTFS seed for the whole engine:", e)
    finally:
        shutil.rmtree(work)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "fuzz", "src", "cli", "quarrendel"))
    args = ap.parse_args()
    fat_seeds()
    ntfs_seeds()
    engine_seeds()
    ntfs_engine_seed()
    resume_seeds()
    if os.path.exists(args.cli):
        scan_seeds(args.cli)


if __name__ == "__main__":
    main()
