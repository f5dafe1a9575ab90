#!/usr/bin/env python3
"""Shrinks the headers of a PE32+ image the linker wrote, in place, for flash.

lld-link puts a 56-byte DOS program after the 64-byte DOS header and always writes all
16 data directories, although an EFI driver uses only those up to the base relocations.
A UEFI loader reads the DOS header's e_lfanew and then the PE headers, and honours
NumberOfRvaAndSizes, so both go: e_lfanew becomes 0x40 and the directories end with the
last one in use. Sections keep their RVAs; only their file offsets move.
Usage: trim-pe-headers.py IMAGE.efi
"""
import struct
import sys

DOS_HEADER = 64
PE32_PLUS = 0x20B
SECTION_HEADER = 40


def align(value: int, to: int) -> int:
    return (value + to - 1) // to * to


def trim(image: bytes) -> bytes:
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[:2] != b"MZ" or image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    sections, = struct.unpack_from("<H", image, pe + 6)
    optional_size, = struct.unpack_from("<H", image, pe + 20)
    optional = pe + 24
    if struct.unpack_from("<H", image, optional)[0] != PE32_PLUS:
        raise ValueError("not PE32+")
    file_align, = struct.unpack_from("<I", image, optional + 36)
    header_size, = struct.unpack_from("<I", image, optional + 60)
    dirs, = struct.unpack_from("<I", image, optional + 108)
    used = 0
    for i in range(dirs):
        if struct.unpack_from("<II", image, optional + 112 + 8 * i) != (0, 0):
            used = i + 1
    if struct.unpack_from("<II", image, optional + 112 + 8 * 4) != (0, 0):
        raise ValueError("a certificate table holds a file offset: not moved")
    new_optional = bytearray(image[optional:optional + 112 + 8 * used])
    struct.pack_into("<I", new_optional, 108, used)
    table = bytearray(image[optional + optional_size:optional + optional_size + SECTION_HEADER * sections])
    new_header_size = align(DOS_HEADER + 4 + 20 + len(new_optional) + len(table), file_align)
    if new_header_size > header_size:
        raise ValueError("the headers would grow")
    moved = header_size - new_header_size
    struct.pack_into("<I", new_optional, 60, new_header_size)
    for s in range(sections):
        raw, = struct.unpack_from("<I", table, SECTION_HEADER * s + 20)
        if raw != 0:
            struct.pack_into("<I", table, SECTION_HEADER * s + 20, raw - moved)
    coff = bytearray(image[pe + 4:pe + 24])
    struct.pack_into("<H", coff, 16, len(new_optional))
    dos = bytearray(image[:DOS_HEADER])
    struct.pack_into("<I", dos, 0x3C, DOS_HEADER)
    headers = bytes(dos) + b"PE\0\0" + bytes(coff) + bytes(new_optional) + bytes(table)
    return headers + bytes(new_header_size - len(headers)) + image[header_size:]


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    path = sys.argv[1]
    with open(path, "rb") as f:
        image = f.read()
    try:
        trimmed = trim(image)
    except ValueError as e:
        print(f"trim-pe-headers: {path}: {e}", file=sys.stderr)
        return 1
    with open(path, "wb") as f:
        f.write(trimmed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
