#!/usr/bin/env python3
"""Turns the Unicode data beside this file into the compact tables that
url/unicode_tables.hpp declares, as one C++ source file.

    generate_tables.py DATA_DIR OUTPUT.cpp

The build runs it (url/CMakeLists.txt). Only characters that a domain label
may keep (IDNA status valid or deviation) need exact properties: a label
holding any other character fails whatever its properties are, and mapped or
ignored characters never reach normalisation. The property tables therefore
let every other character take the value of its neighbour, which keeps them
short. Each table is checked against the data before it is written."""
import pathlib
import re
import sys

# Every file must be of this version; see check_version().
UNICODE_VERSION = "17.0.0"
MAX = 0x110000
HANGUL_FIRST, HANGUL_LAST = 0xAC00, 0xD7A3

# The order of these names is the order of the enumerations in
# url/unicode_tables.hpp.
KINDS = ["valid", "deviation", "disallowed", "ignored", "mapped", "shifted", "pairs"]
BIDI = ["L", "R", "AL", "AN", "EN", "ES", "CS", "ET", "ON", "BN", "NSM"]  # others: "other"
JOINING = ["U", "L", "R", "D", "T", "C"]


def ranges_of(path):
    """(first, last, value) from a UCD file of "range ; value" lines."""
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = [f.strip() for f in line.split(";")]
        bounds = fields[0].split("..")
        yield int(bounds[0], 16), int(bounds[-1], 16), fields[1]


def read_status(data):
    """IDNA status and mapping per code point. Since Unicode 16.0 the table
    has no statuses of its own for UseSTD3ASCIIRules: with it off, as URLs
    use it, the table applies as it stands."""
    status = [None] * MAX
    mapping = [None] * MAX
    for line in (data / "IdnaMappingTable.txt").read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = [f.strip() for f in line.split(";")]
        bounds = fields[0].split("..")
        assert fields[1] in ("valid", "mapped", "disallowed", "deviation", "ignored"), line
        for cp in range(int(bounds[0], 16), int(bounds[-1], 16) + 1):
            status[cp] = fields[1]
            if fields[1] == "mapped":
                mapping[cp] = [int(x, 16) for x in fields[2].split()]
    assert all(s is not None for s in status), "the mapping table leaves code points out"
    return status, mapping


def read_unicode_data(data):
    """General category, combining class and canonical decomposition."""
    category = ["Cn"] * MAX
    combining = [0] * MAX
    decomposition = {}
    first = None
    for line in (data / "UnicodeData.txt").read_text(encoding="utf-8").splitlines():
        fields = line.split(";")
        cp = int(fields[0], 16)
        if fields[1].endswith(", First>"):
            first = cp
            continue
        start = first if fields[1].endswith(", Last>") else cp
        first = None
        for c in range(start, cp + 1):
            category[c] = fields[2]
            combining[c] = int(fields[3])
        if fields[5] and not fields[5].startswith("<"):
            decomposition[cp] = [int(x, 16) for x in fields[5].split()]
    return category, combining, decomposition


def runs(values, matters):
    """[(first, value)] with a new run only where a code point that matters
    changes the value."""
    out = []
    for cp in range(MAX):
        if not matters(cp) and out:
            continue
        if not out or out[-1][1] != values(cp):
            out.append((cp, values(cp)))
    return out


def value_at(table, cp):
    lo, hi = 0, len(table)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if table[mid][0] <= cp:
            lo = mid
        else:
            hi = mid
    return table[lo][1]


def idna_runs(status, mapping):
    """Runs of the mapping table. "mapped" runs take one record of the
    mapping stream per code point; "shifted" runs map every code point by the
    same offset (one record, for the first); "pairs" runs map each code point
    at an even distance from the start to the next one and keep the others."""
    def offset(cp):
        m = mapping[cp]
        return m[0] - cp if status[cp] == "mapped" and len(m) == 1 else None

    def shifted_length(cp):
        n = 1
        while offset(cp) is not None and cp + n < MAX and offset(cp + n) == offset(cp):
            n += 1
        return n if offset(cp) is not None else 0

    def pairs_length(cp):
        n = 0
        while cp + n + 1 < MAX and offset(cp + n) == 1 and status[cp + n + 1] == "valid":
            n += 2
        return n

    out = []
    cp = 0
    while cp < MAX:
        if status[cp] != "mapped":
            start = cp
            while cp < MAX and status[cp] == status[start]:
                cp += 1
            out.append((start, "valid" if status[start] == "valid" else status[start], None))
            continue
        if shifted_length(cp) >= 3:
            out.append((cp, "shifted", [mapping[cp]]))
            cp += shifted_length(cp)
            continue
        if pairs_length(cp) >= 6:
            out.append((cp, "pairs", None))
            cp += pairs_length(cp)
            continue
        start, records = cp, []
        while cp < MAX and status[cp] == "mapped":
            if records and (shifted_length(cp) >= 3 or pairs_length(cp) >= 6):
                break
            records.append(mapping[cp])
            cp += 1
        out.append((start, "mapped", records))
    return out


def encode_records(records):
    out = bytearray()
    for cps in records:
        text = "".join(map(chr, cps)).encode("utf-8")
        assert len(text) < 256
        out.append(len(text))
        out += text
    return bytes(out)


def check_idna(table, stream, status, mapping):
    starts = [(start, i) for i, (start, _, _) in enumerate(table)]
    for cp in range(MAX):
        start, kind, offset = table[value_at(starts, cp)]
        if kind in ("mapped", "shifted", "pairs"):
            if kind == "pairs":
                got = [cp + 1] if (cp - start) % 2 == 0 else None
            else:
                skip = cp - start if kind == "mapped" else 0
                pos = offset
                for _ in range(skip):
                    pos += 1 + stream[pos]
                got = [ord(c) for c in stream[pos + 1:pos + 1 + stream[pos]].decode("utf-8")]
                if kind == "shifted":
                    got = [got[0] + cp - start]
            want = mapping[cp] if status[cp] == "mapped" else None
            assert got == want, f"U+{cp:04X}: {got} != {want}"
        else:
            assert kind == status[cp], f"U+{cp:04X}: {kind} != {status[cp]}"


def composition_excluded(data, combining, decomposition):
    excluded = set()
    for first, last, _ in ranges_of_lines(data / "CompositionExclusions.txt"):
        excluded.update(range(first, last + 1))
    for cp, parts in decomposition.items():
        if len(parts) == 1 or combining[cp] != 0 or combining[parts[0]] != 0:
            excluded.add(cp)
    return excluded


def ranges_of_lines(path):
    """(first, last, None) from a file of bare code points or ranges."""
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            bounds = line.split("..")
            yield int(bounds[0], 16), int(bounds[-1], 16), None


def file_version(path):
    """The Unicode version a data file names in its header: "# Name-X.Y.Z.txt"
    in the character database, "# Version: X.Y.Z" in the IDNA files."""
    head = path.read_text(encoding="utf-8")[:2000]
    found = re.search(r"^# " + re.escape(path.stem) + r"-(\d+\.\d+\.\d+)\.txt$", head, re.M) or \
        re.search(r"^# Version: (\d+\.\d+\.\d+)$", head, re.M)
    assert found, f"{path.name} names no Unicode version"
    return found.group(1)


def check_version(data, category):
    """All the data is of UNICODE_VERSION. UnicodeData.txt names no version, so
    its characters are held to DerivedAge.txt's: the same code points
    assigned, the newest of them in this version."""
    for name in ("IdnaMappingTable.txt", "CompositionExclusions.txt", "DerivedAge.txt",
                 "DerivedBidiClass.txt", "DerivedJoiningType.txt"):
        version = file_version(data / name)
        assert version == UNICODE_VERSION, f"{name} is Unicode {version}, not {UNICODE_VERSION}"
    assigned = [False] * MAX
    newest = (0, 0)
    for first, last, age in ranges_of(data / "DerivedAge.txt"):
        newest = max(newest, tuple(int(x) for x in age.split(".")))
        for cp in range(first, last + 1):
            assigned[cp] = True
    noncharacter = lambda cp: 0xFDD0 <= cp <= 0xFDEF or cp & 0xFFFE == 0xFFFE
    for cp in range(MAX):
        listed = category[cp] != "Cn"
        assert listed == (assigned[cp] and not noncharacter(cp)), \
            f"U+{cp:04X}: UnicodeData.txt and DerivedAge.txt are of different versions"
    want = tuple(int(x) for x in UNICODE_VERSION.split(".")[:2])
    assert newest == want, f"DerivedAge.txt's newest characters are of {newest}, not {want}"


def array(name, ctype, values, per_line=8, width=10):
    lines = [f"constexpr {ctype} {name}[] = {{"]
    for i in range(0, len(values), per_line):
        lines.append("    " + " ".join(f"0x{v:0{width - 2}X}," for v in values[i:i + per_line]))
    lines.append("};")
    return "\n".join(lines)


def main():
    data, output = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    status, mapping = read_status(data)
    category, combining, decomposition = read_unicode_data(data)
    check_version(data, category)
    bidi = [None] * MAX
    for first, last, value in ranges_of(data / "DerivedBidiClass.txt"):
        for cp in range(first, last + 1):
            bidi[cp] = value
    joining = ["U"] * MAX
    for first, last, value in ranges_of(data / "DerivedJoiningType.txt"):
        for cp in range(first, last + 1):
            joining[cp] = value
    kept = lambda cp: status[cp] in ("valid", "deviation")

    # The mapping table.
    table = idna_runs(status, mapping)
    stream, placed = bytearray(), []
    for start, kind, records in table:
        offset = None
        if records is not None:
            offset = len(stream)
            stream += encode_records(records)
        placed.append((start, kind, offset))
    assert len(stream) < 0x10000
    check_idna(placed, bytes(stream), status, mapping)

    # Bidi class, joining type and general category Mark, exact for the
    # characters a label may keep.
    def properties(cp):
        b = BIDI.index(bidi[cp]) if bidi[cp] in BIDI else len(BIDI)
        return b << 4 | JOINING.index(joining[cp]) << 1 | (1 if category[cp].startswith("M") else 0)
    property_runs = runs(properties, kept)
    for cp in range(MAX):
        assert not kept(cp) or value_at(property_runs, cp) == properties(cp)

    # Canonical combining class. Also exact for the characters that the five
    # disallowed CJK compatibility ideographs decompose to, which are kept.
    combining_runs = runs(lambda cp: combining[cp], kept)
    for cp in range(MAX):
        assert not kept(cp) or value_at(combining_runs, cp) == combining[cp]

    # Canonical decompositions: those of characters that may stay in a label
    # after mapping (valid, deviation, or disallowed, which normalisation may
    # turn into a valid character), and the composites that two characters a
    # label may keep compose to.
    excluded = composition_excluded(data, combining, decomposition)
    stays = lambda cp: status[cp] in ("valid", "deviation", "disallowed")
    chosen = sorted(cp for cp, parts in decomposition.items()
                    if stays(cp) or (cp not in excluded and all(kept(p) for p in parts)))
    for cp in chosen:
        for part in decomposition[cp]:
            assert part not in decomposition or part in chosen, f"U+{cp:04X} needs U+{part:04X}"
    decompositions = []
    for cp in chosen:
        parts = decomposition[cp] + [0]
        composes = 0 if cp in excluded else 1
        decompositions.append(composes << 63 | parts[1] << 42 | parts[0] << 21 | cp)
    composing = sorted((i for i, cp in enumerate(chosen) if cp not in excluded),
                       key=lambda i: decomposition[chosen[i]])
    assert len(chosen) < 0x10000

    out = [
        f"// Generated by url/unicode/generate_tables.py from the Unicode {UNICODE_VERSION} data in",
        "// url/unicode/ (see its README.md). Do not edit.",
        '#include "url/unicode_tables.hpp"',
        "",
        "namespace lumbra::unicode_tables {",
        "namespace {",
        "",
        array("kIdnaRunWords", "std::uint32_t", [start << 3 | KINDS.index(kind) for start, kind, _ in placed]),
        array("kIdnaRunOffsets", "std::uint16_t", [offset or 0 for _, _, offset in placed], 12, 6),
        array("kIdnaStreamBytes", "unsigned char", list(stream), 16, 4),
        array("kPropertyRunWords", "std::uint32_t", [start << 8 | value for start, value in property_runs]),
        array("kCombiningRunWords", "std::uint32_t", [start << 8 | value for start, value in combining_runs]),
        array("kDecompositionWords", "std::uint64_t", decompositions, 4, 18),
        array("kCompositionOrderIndices", "std::uint16_t", composing, 12, 6),
        "",
        "}  // namespace",
        "",
        "std::span<const std::uint32_t> idna_runs() { return kIdnaRunWords; }",
        "std::span<const std::uint16_t> idna_run_offsets() { return kIdnaRunOffsets; }",
        "std::span<const unsigned char> idna_mapping_stream() { return kIdnaStreamBytes; }",
        "std::span<const std::uint32_t> property_runs() { return kPropertyRunWords; }",
        "std::span<const std::uint32_t> combining_class_runs() { return kCombiningRunWords; }",
        "std::span<const std::uint64_t> decompositions() { return kDecompositionWords; }",
        "std::span<const std::uint16_t> composition_order() { return kCompositionOrderIndices; }",
        "",
        "}  // namespace lumbra::unicode_tables",
        "",
    ]
    output.write_text("\n".join(out), encoding="utf-8")
    sizes = {
        "mapping": len(placed) * 6 + len(stream),
        "properties": len(property_runs) * 4,
        "combining classes": len(combining_runs) * 4,
        "decompositions": len(decompositions) * 8 + len(composing) * 2,
    }
    print("unicode tables: " + ", ".join(f"{k} {v} bytes" for k, v in sizes.items()) +
          f", {sum(sizes.values())} bytes in all")


if __name__ == "__main__":
    main()
