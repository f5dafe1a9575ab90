#!/usr/bin/env python3
"""Checks DisplayConfig.fv with UEFIExtract, a firmware image parser that is not ours.

    Tools/check-volume.py DisplayConfig.fv DisplayConfigDxe.efi

UEFIExtract's per-element dump of the volume is turned into the lines that
`Tools/fwpack.py list` prints, and the two listings must agree line for line. On top of
that the parser's view must show the driver as fwpack packs it: the FFS2 volume with
valid checksums, our file GUID as a DXE driver, the four sections in order, the PE32
section holding exactly the image, the name, the version and the dependency
expression. UEFIExtract may say nothing but its note that no volume top file exists
(only a boot volume has one). Exit status 1, with the differences, on any mismatch.
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
fwpack = __import__("fwpack")

NO_TOP_FILE_NOTE = "parse: not a single Volume Top File is found, the image may be corrupted"
FILE_SUBTYPES = {"DXE driver": "DRIVER"}
SECTION_SUBTYPES = {"DXE dependency": "DXE_DEPEX", "PE32 image": "PE32", "UI": "USER_INTERFACE",
                    "Version": "VERSION"}
EXPECTED_SECTIONS = ["DXE_DEPEX", "PE32", "USER_INTERFACE", "VERSION"]


def hex_field(info: dict, key: str) -> int:
    return int(re.match(r"([0-9A-F]+)h", info[key]).group(1), 16)


def read_info(path: str) -> dict:
    """info.txt as a dict; the lines after "Parsed expression:" go under that key."""
    info, lines = {}, open(os.path.join(path, "info.txt"), encoding="utf-8").read().splitlines()
    for i, line in enumerate(lines):
        if line == "Parsed expression:":
            info["Parsed expression"] = [l for l in lines[i + 1:] if l]
            break
        key, _, value = line.partition(": ")
        info.setdefault(key.rstrip(":"), value)
    return info


def children(path: str) -> list:
    """Dump subfolders in the parser's order (each is named "N description")."""
    dirs = [d for d in os.listdir(path) if os.path.isdir(os.path.join(path, d))]
    return [os.path.join(path, d) for d in sorted(dirs, key=lambda d: int(d.split(" ", 1)[0]))]


def parser_listing(dump: str, problems: list, bodies: dict) -> list:
    """The listing from UEFIExtract's dump; `bodies` gets each section's body by name."""
    volumes = [c for c in children(dump) if read_info(c)["Type"] == "Volume"]
    if len(volumes) != 1:
        problems.append(f"UEFIExtract found {len(volumes)} volumes, expected 1")
        return []
    vol = read_info(volumes[0])
    if not vol.get("Checksum", "").endswith(", valid"):
        problems.append(f"volume checksum: {vol.get('Checksum')}")
    lines = [f"volume {vol['FileSystem GUID']} {vol['Subtype'].replace('FFSv2', 'FFS2')} "
             f"size 0x{hex_field(vol, 'Full size'):X} header 0x{hex_field(vol, 'Header size'):X} "
             f"attributes 0x{vol['Attributes'][:-1]} erase-polarity {vol['Erase polarity']}"]
    for item in children(volumes[0]):
        info = read_info(item)
        if info["Type"] == "Free space":
            lines.append(f"free-space at 0x{hex_field(info, 'Base'):X} size 0x{hex_field(info, 'Full size'):X}")
            continue
        if info["Type"] != "File":
            problems.append(f"unexpected {info['Type']} in the volume")
            continue
        for key in ("Header checksum", "Data checksum"):
            if not info.get(key, "").endswith(", valid"):
                problems.append(f"file {info.get('File GUID')}: {key.lower()}: {info.get(key)}")
        lines.append(f"file {info['File GUID']} {FILE_SUBTYPES.get(info['Subtype'], info['Subtype'])} "
                     f"at 0x{hex_field(info, 'Base'):X} size 0x{hex_field(info, 'Full size'):X}" +
                     (f" name {info['Text']}" if "Text" in info else ""))
        for sec in children(item):
            s = read_info(sec)
            name = SECTION_SUBTYPES.get(s["Subtype"], s["Subtype"])
            with open(os.path.join(sec, "body.bin"), "rb") as f:
                bodies[name] = f.read()
            detail = ""
            if name == "USER_INTERFACE":
                detail = s["Text"]
            elif name == "VERSION":
                detail = f"build {s['Build number']} \"{s['Version string']}\""
            elif name == "DXE_DEPEX":
                detail = "; ".join(s.get("Parsed expression", []))
            lines.append(f"  section {name} at 0x{hex_field(s, 'Base'):X} size 0x{hex_field(s, 'Full size'):X}" +
                         (f": {detail}" if detail else ""))
    return lines


def expected_depex() -> str:
    """The expression as the parser decodes it: each GUID pushed and ANDed to the ones before."""
    guids = fwpack.DEPEX_GUIDS
    ops = [f"PUSH {guids[0]}"] + [op for g in guids[1:] for op in (f"PUSH {g}", "AND")] + ["END"]
    return "; ".join(ops)


def expected_content(lines: list, bodies: dict, image: bytes, problems: list) -> None:
    """What the parser's view must show for the driver."""
    files = [l for l in lines if l.startswith("file ")]
    sections = [l.split()[1] for l in lines if l.startswith("  section ")]
    want_file = f"file {fwpack.FILE_GUID} DRIVER "
    if len(files) != 1 or not files[0].startswith(want_file) or not files[0].endswith(f" name {fwpack.FILE_NAME}"):
        problems.append(f"expected one line starting {want_file!r} naming {fwpack.FILE_NAME}, got {files}")
    if sections != EXPECTED_SECTIONS:
        problems.append(f"sections {sections}, expected {EXPECTED_SECTIONS}")
    checks = {
        "PE32": f"size 0x{len(image) + fwpack.SECTION_HEADER_SIZE:X}",
        "USER_INTERFACE": f": {fwpack.FILE_NAME}",
        "VERSION": f": build {fwpack.BUILD_NUMBER} \"{fwpack.VERSION}\"",
        "DXE_DEPEX": ": " + expected_depex(),
    }
    for name, want in checks.items():
        got = [l for l in lines if l.startswith(f"  section {name} ")]
        if not got or want not in got[0]:
            problems.append(f"{name} section: expected {want!r} in {got}")
    if bodies.get("PE32") != image:
        problems.append("PE32 section: its body is not the image byte for byte")


def check(volume: bytes, image: bytes) -> list:
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "volume.fv")
        with open(copy, "wb") as f:
            f.write(volume)
        run = subprocess.run(["UEFIExtract", copy, "all"], cwd=tmp, capture_output=True, text=True)
        messages = [l for l in (run.stdout + run.stderr).splitlines() if l.strip() and l != NO_TOP_FILE_NOTE]
        problems += [f"UEFIExtract: {m}" for m in messages]
        if run.returncode != 0:
            problems.append(f"UEFIExtract exited with status {run.returncode}")
        bodies = {}
        theirs = parser_listing(copy + ".dump", problems, bodies)
    try:
        ours = [l for l in fwpack.listing(volume) if not l.startswith(f"  {fwpack.BLOCK_MAP_LINE} ")]
        if theirs != ours:
            problems.append("the listings differ:\n" + "\n".join(
                f"    UEFIExtract: {t}\n    fwpack:      {o}"
                for t, o in zip(theirs + [""] * len(ours), ours + [""] * len(theirs)) if t != o))
    except fwpack.FormatError as e:
        problems.append(f"fwpack list: {e}")
    expected_content(theirs, bodies, image, problems)
    return problems


FILE_AT = 0x48  # the first file follows the 0x48-byte volume header


def with_data_checksum(b: bytearray) -> bytearray:
    """Recomputes the file's data checksum, so that only the damage itself is wrong."""
    size = fwpack.u24(b, FILE_AT + 20)
    b[FILE_AT + 17] = (-fwpack.sum8(b[FILE_AT + fwpack.FFS_HEADER_SIZE:FILE_AT + size])) & 0xFF
    return b


def damaged(volume: bytes) -> dict:
    """Copies of the volume, each with one mistake a packer could make."""
    def flip(at: int, bits: int) -> bytes:
        b = bytearray(volume)
        b[at] ^= bits
        return bytes(b)

    def renamed() -> bytes:
        b = bytearray(volume)
        at = volume.index(fwpack.FILE_NAME.encode("utf-16-le"))
        b[at:at + 2] = "d".encode("utf-16-le")
        return bytes(with_data_checksum(b))

    return {
        "volume header checksum off by one": flip(0x32, 1),
        "file header checksum off by one": flip(FILE_AT + 16, 1),
        "file data checksum off by one": flip(FILE_AT + 17, 1),
        "file state without DATA_VALID": flip(FILE_AT + 23, 0x04),
        "another name in the UI section": renamed(),
    }


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    volume_path, image_path = sys.argv[1:]
    volume, image = open(volume_path, "rb").read(), open(image_path, "rb").read()
    problems = check(volume, image)
    if problems:
        print(f"check-volume: {volume_path}: FAILED", file=sys.stderr)
        for p in problems:
            print(f"  {p}", file=sys.stderr)
        return 1
    # The check itself must turn away a damaged volume.
    lenient = [what for what, bad in damaged(volume).items() if not check(bad, image)]
    if lenient:
        print(f"check-volume: accepted a damaged volume: {', '.join(lenient)}", file=sys.stderr)
        return 1
    print(f"check-volume: {volume_path}: UEFIExtract and fwpack agree; "
          f"{len(damaged(volume))} damaged copies turned away")
    return 0


if __name__ == "__main__":
    sys.exit(main())
