#!/usr/bin/env python3
"""Writes a JESD216 SFDP image for a 16 MiB (128 Mbit) SPI NOR part.

The image holds the SFDP header, one parameter header and a 9-dword basic flash
parameter table at 0x30: uniform 4 KB erase with opcode 0x20, 64-byte write
granularity, non-volatile status register, and erase types 4 KB/0x20, 32 KB/0x52,
64 KB/0xD8. Bytes not described read 0xFF, as an erased part answers.

    Tools/make-sfdp-image.py Examples/sfdp-16mib.bin [--table-pointer 0x30]
"""
import argparse
import struct

BASIC_TABLE = [
    0xFFF120E5,  # dword 1: erase/write properties, 4 KB erase opcode 0x20
    0x07FFFFFF,  # dword 2: density, 2^27 bits
    0x6B08EB44,  # dwords 3-7: fast read modes
    0xBB423B08,
    0xFFFFFFFE,
    0xFF000000,
    0xEB40FFFF,
    0x520F200C,  # dword 8: erase type 1 (2^12, 0x20), type 2 (2^15, 0x52)
    0xFF00D810,  # dword 9: erase type 3 (2^16, 0xD8), type 4 unused
]


def image(table_pointer: int) -> bytes:
    size = max(0x40, table_pointer + 4 * len(BASIC_TABLE))
    out = bytearray(b"\xff" * size)
    out[0:8] = b"SFDP" + bytes([0x06, 0x01, 0x00, 0xFF])  # revision 1.6, one parameter header
    out[8:16] = bytes([0x00, 0x06, 0x01, len(BASIC_TABLE)]) + struct.pack("<I", table_pointer)[:3] + b"\xff"
    for i, dword in enumerate(BASIC_TABLE):
        out[table_pointer + 4 * i:table_pointer + 4 * i + 4] = struct.pack("<I", dword)
    return bytes(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output")
    parser.add_argument("--table-pointer", type=lambda s: int(s, 0), default=0x30)
    args = parser.parse_args()
    with open(args.output, "wb") as f:
        f.write(image(args.table_pointer))


if __name__ == "__main__":
    main()
