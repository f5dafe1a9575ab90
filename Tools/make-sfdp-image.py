#!/usr/bin/env python3
"""Writes a JESD216 SFDP image from a short description of a SPI NOR part.

    Tools/make-sfdp-image.py OUT [--density 16MiB] [--erase 4K:0x20 --erase 64K:0xD8 ...]
                                 [--address-bytes 3|3or4|4] [--header 0xFF84:2 ...]
                                 [--table-pointer 0x30] [--table-dwords N] [--cut N]

Without options it writes the built-in board's 16 MiB part: erase types 4 KB/0x20,
32 KB/0x52 and 64 KB/0xD8, 3-byte addresses, 64-byte write granularity, one basic
table of 9 dwords at 0x30. Dword 1 says "4 KB erase" (bits 1:0 = 01b) with the 4 KB
type's opcode when the part has a 4 KB erase type, else "no 4 KB erase" (11b).
--header adds a parameter header (ID:length in dwords) whose table follows the basic
table, filled with 0xFF. --table-dwords states a basic table length other than 9 in
its header; --cut ends the image after N bytes. Bytes not described read 0xFF, as an
erased part answers.
"""
import argparse
import struct

ADDRESS_BYTES = {"3": 0, "3or4": 1, "4": 2}
# Dwords 3-7 of the board's part: its fast read modes.
FAST_READ = [0x6B08EB44, 0xBB423B08, 0xFFFFFFFE, 0xFF000000, 0xEB40FFFF]


def size(text: str) -> int:
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    t = text.upper().removesuffix("IB").removesuffix("B")
    if t and t[-1] in units:
        return int(t[:-1], 0) * units[t[-1]]
    return int(t, 0)


def erase_type(text: str) -> tuple:
    what, _, opcode = text.partition(":")
    n = size(what)
    if n <= 0 or n & (n - 1):
        raise argparse.ArgumentTypeError(f"erase size {what} is not a power of two")
    return n.bit_length() - 1, int(opcode, 0)


def header(text: str) -> tuple:
    ident, _, dwords = text.partition(":")
    return int(ident, 0), int(dwords or "1", 0)


def basic_table(density: int, erases: list, address_bytes: int) -> list:
    four_k = [op for shift, op in erases if shift == 12]
    dword1 = 0xFFF10000 & ~(3 << 17) | (address_bytes << 17)
    dword1 |= 0xE4 | (0x01 if four_k else 0x03)
    dword1 |= (four_k[0] if four_k else 0xFF) << 8
    bits = density * 8
    dword2 = bits - 1 if bits <= 1 << 31 else 0x80000000 | (bits.bit_length() - 1)
    types = (erases + [(0, 0xFF)] * 4)[:4]
    dword8 = types[0][0] | types[0][1] << 8 | types[1][0] << 16 | types[1][1] << 24
    dword9 = types[2][0] | types[2][1] << 8 | types[3][0] << 16 | types[3][1] << 24
    return [dword1, dword2] + FAST_READ + [dword8, dword9]


def image(args) -> bytes:
    table = basic_table(args.density, args.erase or [(12, 0x20), (15, 0x52), (16, 0xD8)], args.address_bytes)
    headers = [(0xFF00, args.table_pointer, len(table) if args.table_dwords is None else args.table_dwords)]
    at = args.table_pointer + 4 * len(table)
    for ident, dwords in args.header:
        headers.append((ident, at, dwords))
        at += 4 * dwords
    if 8 + 8 * len(headers) > args.table_pointer:
        raise SystemExit(f"make-sfdp-image: {len(headers)} parameter headers run past the table pointer")
    end = max(at, 8 + 8 * len(headers))
    out = bytearray(b"\xff" * end)
    out[0:8] = b"SFDP" + bytes([0x06, 0x01, len(headers) - 1, 0xFF])  # revision 1.6
    for i, (ident, pointer, dwords) in enumerate(headers):
        minor = 0x06 if i == 0 else 0x00
        out[8 + 8 * i:16 + 8 * i] = (bytes([ident & 0xFF, minor, 0x01, dwords]) + struct.pack("<I", pointer)[:3] +
                                     bytes([ident >> 8]))
    for i, dword in enumerate(table):
        out[args.table_pointer + 4 * i:args.table_pointer + 4 * i + 4] = struct.pack("<I", dword)
    return bytes(out[:args.cut] if args.cut is not None else out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output")
    parser.add_argument("--density", type=size, default=16 << 20, help="part size in bytes (16MiB, 0x1000000)")
    parser.add_argument("--erase", type=erase_type, action="append", help="SIZE:OPCODE, up to four (4K:0x20)")
    parser.add_argument("--address-bytes", type=lambda s: ADDRESS_BYTES[s], default=0, help="3, 3or4 or 4")
    parser.add_argument("--header", type=header, action="append", default=[], help="ID:DWORDS of an extra table")
    parser.add_argument("--table-pointer", type=lambda s: int(s, 0), default=0x30)
    parser.add_argument("--table-dwords", type=lambda s: int(s, 0), help="basic table length the header states")
    parser.add_argument("--cut", type=lambda s: int(s, 0), help="end the image after this many bytes")
    args = parser.parse_args()
    if args.erase and len(args.erase) > 4:
        parser.error("a part lists at most four erase types")
    with open(args.output, "wb") as f:
        f.write(image(args))


if __name__ == "__main__":
    main()
