#!/usr/bin/env python3
"""Packs a DXE driver image into a firmware file (FFS) and a firmware volume (FV), and
lists what a volume or file holds.

    Tools/fwpack.py ffs IMAGE.efi OUTPUT.ffs [--guid G] [--name N] [--version V] [--build N] [--depex GUID ...]
    Tools/fwpack.py fv OUTPUT.fv FILE.ffs [FILE.ffs ...] [--block-size N]
    Tools/fwpack.py list FILE.fv|FILE.ffs

The defaults are DisplayConfigDxe's: its file GUID, name, version and dependency
expression (docs/integration.md says why each GUID is in it). The volume uses the FFS2
file system with erase polarity 1, so erased and padding bytes are 0xFF and a file's
state bits are stored inverted. Everything written is a function of the inputs only:
the same image gives the same bytes.

`list` checks every checksum, size and alignment it reads and exits with status 1,
naming the field, on the first one that is wrong.
"""
import argparse
import struct
import sys
import uuid

FILE_GUID = "AAD8D5C6-8949-47AB-A0D9-2B8CA84B9040"
FILE_NAME = "DisplayConfigDxe"
VERSION = "1.0"
BUILD_NUMBER = 1
DEPEX_GUIDS = [
    "13A3F0F6-264A-3EF0-F2E0-DEC512342F34",  # EFI_PCD_PROTOCOL
    "EF9FC172-A1B2-4693-B327-6D32FC416042",  # EFI_HII_DATABASE_PROTOCOL
    "0FD96974-23AA-4CDC-B9CB-98D17750322A",  # EFI_HII_STRING_PROTOCOL
]

FFS2_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"  # EFI_FIRMWARE_FILE_SYSTEM2_GUID
FV_SIGNATURE = b"_FVH"
FV_REVISION = 2
FV_HEADER_SIZE = 0x38  # up to the block map
BLOCK_MAP_ENTRY_SIZE = 8
DEFAULT_BLOCK_SIZE = 0x1000

# EFI_FVB2 attributes: readable, writable, sticky write, memory mapped, erase polarity 1,
# 8-byte alignment.
FVB2_READ_ENABLED_CAP = 0x00000002
FVB2_READ_STATUS = 0x00000004
FVB2_WRITE_ENABLED_CAP = 0x00000010
FVB2_WRITE_STATUS = 0x00000020
FVB2_STICKY_WRITE = 0x00000200
FVB2_MEMORY_MAPPED = 0x00000400
FVB2_ERASE_POLARITY = 0x00000800
FVB2_ALIGNMENT_SHIFT = 16
FV_ATTRIBUTES = (FVB2_READ_ENABLED_CAP | FVB2_READ_STATUS | FVB2_WRITE_ENABLED_CAP | FVB2_WRITE_STATUS |
                 FVB2_STICKY_WRITE | FVB2_MEMORY_MAPPED | FVB2_ERASE_POLARITY | (3 << FVB2_ALIGNMENT_SHIFT))

FFS_HEADER_SIZE = 24
FFS_FILE_ALIGNMENT = 8
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
FILE_HEADER_CONSTRUCTION = 0x01
FILE_HEADER_VALID = 0x02
FILE_DATA_VALID = 0x04
FILE_STATE_WRITTEN = FILE_HEADER_CONSTRUCTION | FILE_HEADER_VALID | FILE_DATA_VALID
MAX_SIZE_24 = 0xFFFFFF

FILE_TYPES = {0x01: "RAW", 0x02: "FREEFORM", 0x03: "SECURITY_CORE", 0x04: "PEI_CORE", 0x05: "DXE_CORE",
              0x06: "PEIM", 0x07: "DRIVER", 0x08: "COMBINED_PEIM_DRIVER", 0x09: "APPLICATION", 0x0A: "MM",
              0x0B: "FIRMWARE_VOLUME_IMAGE", 0x0C: "COMBINED_MM_DXE", 0x0D: "MM_CORE", 0xF0: "FFS_PAD"}
FILE_TYPE_DRIVER = 0x07

SECTION_HEADER_SIZE = 4
SECTION_ALIGNMENT = 4
SECTION_PE32 = 0x10
SECTION_DXE_DEPEX = 0x13
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
SECTION_TYPES = {0x01: "COMPRESSION", 0x02: "GUID_DEFINED", 0x03: "DISPOSABLE", 0x10: "PE32", 0x11: "PIC",
                 0x12: "TE", 0x13: "DXE_DEPEX", 0x14: "VERSION", 0x15: "USER_INTERFACE",
                 0x16: "COMPATIBILITY16", 0x17: "FIRMWARE_VOLUME_IMAGE", 0x18: "FREEFORM_SUBTYPE_GUID",
                 0x19: "RAW", 0x1B: "PEI_DEPEX", 0x1C: "MM_DEPEX"}

DEPEX_OPCODES = {0x00: "BEFORE", 0x01: "AFTER", 0x02: "PUSH", 0x03: "AND", 0x04: "OR", 0x05: "NOT",
                 0x06: "TRUE", 0x07: "FALSE", 0x08: "END", 0x09: "SOR"}
DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_END = 0x08
DEPEX_TRUE = 0x06


# The one line of a listing that UEFIExtract has no counterpart for.
BLOCK_MAP_LINE = "block-map"


class FormatError(Exception):
    pass


def guid_bytes(text: str) -> bytes:
    try:
        return uuid.UUID(text).bytes_le
    except ValueError:
        raise FormatError(f"GUID {text!r}: not of the form 8-4-4-4-12 hex digits") from None


def guid_text(raw: bytes) -> str:
    return str(uuid.UUID(bytes_le=bytes(raw))).upper()


def align(value: int, to: int) -> int:
    return (value + to - 1) // to * to


def sum8(data: bytes) -> int:
    return sum(data) & 0xFF


def size24(value: int, what: str) -> bytes:
    if value > MAX_SIZE_24:
        raise FormatError(f"{what}: {value} bytes do not fit the 24-bit size field")
    return struct.pack("<I", value)[:3]


def ucs2z(text: str) -> bytes:
    return text.encode("utf-16-le") + b"\0\0"


# --- writing -------------------------------------------------------------------------

def section(kind: int, body: bytes) -> bytes:
    return size24(SECTION_HEADER_SIZE + len(body), SECTION_TYPES[kind] + " section") + bytes([kind]) + body


def depex(guids) -> bytes:
    """PUSH each GUID, AND them together, END; TRUE alone when the list is empty."""
    if not guids:
        return bytes([DEPEX_TRUE, DEPEX_END])
    out = bytearray()
    for i, g in enumerate(guids):
        out += bytes([DEPEX_PUSH]) + guid_bytes(g)
        if i > 0:
            out.append(DEPEX_AND)
    out.append(DEPEX_END)
    return bytes(out)


def ffs_file(image: bytes, guid: str, name: str, version: str, build: int, depex_guids) -> bytes:
    if image[:2] != b"MZ":
        raise FormatError("IMAGE: not a PE image (no MZ signature)")
    if not 0 <= build <= 0xFFFF:
        raise FormatError(f"--build {build}: the build number is a 16-bit value")
    sections = [section(SECTION_DXE_DEPEX, depex(depex_guids)),
                section(SECTION_PE32, image),
                section(SECTION_USER_INTERFACE, ucs2z(name)),
                section(SECTION_VERSION, struct.pack("<H", build) + ucs2z(version))]
    # Each section starts 4-byte aligned from the start of the file; the file ends with
    # the last section, unpadded.
    data = bytearray()
    for s in sections:
        data += bytes(align(len(data), SECTION_ALIGNMENT) - len(data))
        data += s
    size = FFS_HEADER_SIZE + len(data)
    header = bytearray(guid_bytes(guid) + b"\0\0" + bytes([FILE_TYPE_DRIVER, FFS_ATTRIB_CHECKSUM]) +
                       size24(size, "FFS file") + b"\0")
    # The header sum counts neither the state nor the file checksum.
    header[16] = (-sum8(header)) & 0xFF
    header[17] = (-sum8(data)) & 0xFF
    header[23] = (~FILE_STATE_WRITTEN) & 0xFF  # erase polarity 1: set state bits read as 0
    return bytes(header) + bytes(data)


def firmware_volume(files, block_size: int) -> bytes:
    if block_size <= 0 or block_size % FFS_FILE_ALIGNMENT:
        raise FormatError(f"--block-size {block_size}: must be a positive multiple of {FFS_FILE_ALIGNMENT}")
    header_length = FV_HEADER_SIZE + 2 * BLOCK_MAP_ENTRY_SIZE
    body = bytearray()
    at = header_length
    for f in files:
        pad = align(at, FFS_FILE_ALIGNMENT) - at
        body += b"\xff" * pad
        at += pad
        body += f
        at += len(f)
    length = align(at, block_size)
    body += b"\xff" * (length - at)
    header = bytearray(bytes(16) + guid_bytes(FFS2_GUID) + struct.pack("<Q", length) + FV_SIGNATURE +
                       struct.pack("<IHHHBB", FV_ATTRIBUTES, header_length, 0, 0, 0, FV_REVISION) +
                       struct.pack("<II", length // block_size, block_size) + struct.pack("<II", 0, 0))
    checksum = (-sum(struct.unpack(f"<{header_length // 2}H", header))) & 0xFFFF
    header[0x32:0x34] = struct.pack("<H", checksum)
    return bytes(header) + bytes(body)


# --- reading -------------------------------------------------------------------------

def u24(b: bytes, at: int) -> int:
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16


def ucs2_string(body: bytes, what: str) -> str:
    for i in range(0, len(body) - 1, 2):
        if body[i] == 0 and body[i + 1] == 0:
            return body[:i].decode("utf-16-le")
    raise FormatError(f"{what}: string without its terminating null")


def decode_depex(body: bytes) -> list:
    ops, at = [], 0
    while at < len(body):
        op = body[at]
        if op not in DEPEX_OPCODES:
            raise FormatError(f"DXE_DEPEX at {at}: unknown opcode 0x{op:02X}")
        if op in (0x00, 0x01, DEPEX_PUSH):
            if at + 17 > len(body):
                raise FormatError(f"DXE_DEPEX at {at}: {DEPEX_OPCODES[op]} without its GUID")
            ops.append(f"{DEPEX_OPCODES[op]} {guid_text(body[at + 1:at + 17])}")
            at += 17
        else:
            ops.append(DEPEX_OPCODES[op])
            at += 1
        if op == DEPEX_END:
            if at != len(body):
                raise FormatError("DXE_DEPEX: bytes after END")
            return ops
    raise FormatError("DXE_DEPEX: no END opcode")


def list_sections(data: bytes, base: int) -> list:
    out, at = [], 0
    while at < len(data):
        if at % SECTION_ALIGNMENT:
            raise FormatError(f"section at file offset 0x{base + at:X}: not {SECTION_ALIGNMENT}-byte aligned")
        if at + SECTION_HEADER_SIZE > len(data):
            raise FormatError(f"section at file offset 0x{base + at:X}: header runs past the file")
        size, kind = u24(data, at), data[at + 3]
        if size < SECTION_HEADER_SIZE or at + size > len(data):
            raise FormatError(f"section at file offset 0x{base + at:X}: size 0x{size:X} outside the file")
        body = data[at + SECTION_HEADER_SIZE:at + size]
        name = SECTION_TYPES.get(kind, f"0x{kind:02X}")
        detail = ""
        if kind == SECTION_USER_INTERFACE:
            detail = ucs2_string(body, "USER_INTERFACE section")
        elif kind == SECTION_VERSION:
            if len(body) < 4:
                raise FormatError("VERSION section: shorter than its build number and string")
            detail = f"build {struct.unpack_from('<H', body)[0]} \"{ucs2_string(body[2:], 'VERSION section')}\""
        elif kind == SECTION_DXE_DEPEX:
            detail = "; ".join(decode_depex(body))
        elif kind == SECTION_PE32 and body[:2] != b"MZ":
            raise FormatError("PE32 section: no MZ signature")
        out.append((name, base + at, size, detail))
        at = align(at + size, SECTION_ALIGNMENT)
    return out


def read_file(b: bytes, at: int, erase_polarity: int) -> tuple:
    """One FFS file at offset `at`: (summary dict, total size)."""
    if at + FFS_HEADER_SIZE > len(b):
        raise FormatError(f"file at 0x{at:X}: header runs past the volume")
    h = b[at:at + FFS_HEADER_SIZE]
    guid, kind, attributes, size, state = guid_text(h[:16]), h[18], h[19], u24(h, 20), h[23]
    if attributes & FFS_ATTRIB_LARGE_FILE:
        raise FormatError(f"file {guid}: large-file headers are not read here")
    if size < FFS_HEADER_SIZE or at + size > len(b):
        raise FormatError(f"file {guid}: size 0x{size:X} runs past the volume")
    if (sum8(h) - h[17] - h[23]) & 0xFF:
        raise FormatError(f"file {guid}: header checksum 0x{h[16]:02X} is wrong")
    data = b[at + FFS_HEADER_SIZE:at + size]
    if attributes & FFS_ATTRIB_CHECKSUM:
        if (sum8(data) + h[17]) & 0xFF:
            raise FormatError(f"file {guid}: data checksum 0x{h[17]:02X} is wrong")
    elif h[17] != FFS_FIXED_CHECKSUM:
        raise FormatError(f"file {guid}: data checksum 0x{h[17]:02X} without FFS_ATTRIB_CHECKSUM (must be 0xAA)")
    written = (~state & 0xFF) if erase_polarity else state
    if written != FILE_STATE_WRITTEN:
        raise FormatError(f"file {guid}: state 0x{state:02X} is not a completely written file")
    return {"guid": guid, "type": FILE_TYPES.get(kind, f"0x{kind:02X}"), "at": at, "size": size,
            "sections": list_sections(data, at + FFS_HEADER_SIZE)}, size


def read_volume(b: bytes) -> dict:
    if len(b) < FV_HEADER_SIZE + 2 * BLOCK_MAP_ENTRY_SIZE or b[0x28:0x2C] != FV_SIGNATURE:
        raise FormatError("volume: no _FVH signature at 0x28")
    length, = struct.unpack_from("<Q", b, 0x20)
    attributes, header_length, _, ext_offset, _, revision = struct.unpack_from("<IHHHBB", b, 0x2C)
    if length != len(b):
        raise FormatError(f"volume: FvLength 0x{length:X} but the file has 0x{len(b):X} bytes")
    if header_length % 2 or header_length > len(b):
        raise FormatError(f"volume: HeaderLength 0x{header_length:X} is not a header length")
    if sum(struct.unpack_from(f"<{header_length // 2}H", b)) & 0xFFFF:
        raise FormatError("volume: header checksum is wrong")
    if revision != FV_REVISION:
        raise FormatError(f"volume: revision {revision}, expected {FV_REVISION}")
    blocks, at = [], FV_HEADER_SIZE
    while True:
        if at + BLOCK_MAP_ENTRY_SIZE > header_length:
            raise FormatError("volume: block map without its terminating entry")
        count, size = struct.unpack_from("<II", b, at)
        at += BLOCK_MAP_ENTRY_SIZE
        if count == 0 and size == 0:
            break
        blocks.append((count, size))
    if sum(c * s for c, s in blocks) != length:
        raise FormatError("volume: the block map does not cover FvLength")
    fs = guid_text(b[16:32])
    if fs != FFS2_GUID:
        raise FormatError(f"volume: file system {fs} is not FFS2")
    polarity = 1 if attributes & FVB2_ERASE_POLARITY else 0
    erased = 0xFF if polarity else 0x00
    if ext_offset:
        raise FormatError("volume: extended headers are not read here")
    files, at, free = [], header_length, None
    while at < length:
        if all(x == erased for x in b[at:at + FFS_HEADER_SIZE]):
            if any(x != erased for x in b[at:]):
                raise FormatError(f"volume: data after the free space at 0x{at:X}")
            free = (at, length - at)
            break
        f, size = read_file(b, at, polarity)
        files.append(f)
        # The bytes up to the next file's alignment are erased bytes.
        end = at + size
        at = min(align(end, FFS_FILE_ALIGNMENT), length)
        if any(x != erased for x in b[end:at]):
            raise FormatError(f"volume: padding after the file at 0x{end:X} is not 0x{erased:02X}")
    return {"free_space": free, "file_system": fs, "length": length, "attributes": attributes, "header_length": header_length,
            "erase_polarity": polarity, "blocks": blocks, "files": files}


def listing(b: bytes) -> list:
    """Lines that say what the volume (or a lone FFS file) holds."""
    lines = []
    if b[0x28:0x2C] == FV_SIGNATURE:
        v = read_volume(b)
        blocks = ", ".join(f"{c} x 0x{s:X}" for c, s in v["blocks"])
        lines.append(f"volume {v['file_system']} FFS2 size 0x{v['length']:X} header 0x{v['header_length']:X} "
                     f"attributes 0x{v['attributes']:08X} erase-polarity {v['erase_polarity']}")
        lines.append(f"  {BLOCK_MAP_LINE} {blocks}")
        files, free = v["files"], v["free_space"]
    else:
        files, free = [read_file(b, 0, 1)[0]], None
    for f in files:
        names = [d for n, _, _, d in f["sections"] if n == "USER_INTERFACE"]
        lines.append(f"file {f['guid']} {f['type']} at 0x{f['at']:X} size 0x{f['size']:X}" +
                     (f" name {names[0]}" if names else ""))
        for name, at, size, detail in f["sections"]:
            lines.append(f"  section {name} at 0x{at:X} size 0x{size:X}" + (f": {detail}" if detail else ""))
    if free:
        lines.append(f"free-space at 0x{free[0]:X} size 0x{free[1]:X}")
    return lines


# --- command line --------------------------------------------------------------------

def read_bytes(path: str) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise FormatError(f"{path}: {e.strerror}") from None


def write_bytes(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("ffs", help="an FFS driver file from a PE32 image")
    p.add_argument("image")
    p.add_argument("output")
    p.add_argument("--guid", default=FILE_GUID)
    p.add_argument("--name", default=FILE_NAME)
    p.add_argument("--version", default=VERSION)
    p.add_argument("--build", type=lambda s: int(s, 0), default=BUILD_NUMBER)
    p.add_argument("--depex", action="append", metavar="GUID",
                   help="a protocol the driver needs before it runs (repeat; default: the driver's own list)")
    p = sub.add_parser("fv", help="a firmware volume holding FFS files")
    p.add_argument("output")
    p.add_argument("files", nargs="+")
    p.add_argument("--block-size", type=lambda s: int(s, 0), default=DEFAULT_BLOCK_SIZE)
    p = sub.add_parser("list", help="the files and sections of a volume or FFS file")
    p.add_argument("file")
    args = parser.parse_args()
    try:
        if args.command == "ffs":
            write_bytes(args.output, ffs_file(read_bytes(args.image), args.guid, args.name, args.version,
                                              args.build, DEPEX_GUIDS if args.depex is None else args.depex))
        elif args.command == "fv":
            write_bytes(args.output, firmware_volume([read_bytes(f) for f in args.files], args.block_size))
        else:
            print("\n".join(listing(read_bytes(args.file))))
    except FormatError as e:
        print(f"fwpack: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
