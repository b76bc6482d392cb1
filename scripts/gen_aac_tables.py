#!/usr/bin/env python3
"""Writes the AAC decoder's constant tables as C++ source.

The Huffman codebooks, scalefactor band offsets and TNS limits of
ISO/IEC 14496-3 come as tab-separated files (one row per codeword or per
sampling index). This script turns them into the compact forms the decoder
walks: range tables for the spectral and scalefactor codebooks, binary trees
for the SBR and parametric-stereo codebooks, band-end tables per sampling
rate. It also computes the two numeric tables that the decoder needs without
floating point at run time (the cube roots of the inverse quantisation and
the TNS reflection coefficients).

Usage: gen_aac_tables.py TABLE_DIR OUTPUT.cpp
       gen_aac_tables.py --check TABLE_DIR OUTPUT.cpp   (fails when OUTPUT differs)
"""
import math
import os
import sys


def read_tsv(path):
    rows = []
    with open(path, encoding="ascii") as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    header = lines[1].split("\t")
    for line in lines[2:]:
        rows.append(dict(zip(header, line.split("\t"))))
    return rows


def huffman_rows(path):
    rows = []
    for r in read_tsv(path):
        length = int(r["length"])
        code = int(r["codeword"], 16)
        assert format(code, "0%db" % length) == r["codeword_bits"], path
        value = int(r["value"]) if "value" in r else int(r["index"])
        rows.append((int(r["index"]), value, length, code))
    # A complete prefix code: the Kraft sum is exactly one.
    assert sum(2 ** (32 - l) for _, _, l, _ in rows) == 2 ** 32, path
    return rows


def range_table(name, rows):
    """Codewords left-aligned to the longest length, in ascending order: the
    entry whose start is the largest not above the peeked bits is the match."""
    maxlen = max(l for _, _, l, _ in rows)
    entries = sorted((code << (maxlen - l), index, l) for index, _, l, code in rows)
    # Complete code: the ranges tile the whole peek space without gaps.
    for (s0, _, l0), (s1, _, _) in zip(entries, entries[1:]):
        assert s0 + (1 << (maxlen - l0)) == s1, name
    out = ["const aac_huff_range %s_ranges[%d] = {" % (name, len(entries))]
    for start, index, length in entries:
        out.append("    {0x%05x, %d, %d}," % (start, index, length))
    out.append("};")
    out.append("const aac_huff_book %s = {%s_ranges, %d, %d};" % (name, name, len(entries), maxlen))
    return "\n".join(out)


def tree_table(name, rows):
    """Binary tree of signed bytes: entry 2 * node + bit is the next node, or
    a leaf value - 64 when negative."""
    nodes = [[None, None]]
    for _, value, length, code in rows:
        node = 0
        for i in range(length - 1, -1, -1):
            bit = (code >> i) & 1
            if i == 0:
                assert nodes[node][bit] is None, name
                assert -64 <= value < 64, name
                nodes[node][bit] = value - 64
            else:
                if nodes[node][bit] is None:
                    nodes.append([None, None])
                    nodes[node][bit] = len(nodes) - 1
                node = nodes[node][bit]
    assert all(e is not None for n in nodes for e in n), name
    assert len(nodes) == len(rows) - 1 and len(nodes) < 128, name
    out = ["const int8_t %s[%d][2] = {" % (name, len(nodes))]
    for a, b in nodes:
        out.append("    {%d, %d}," % (a, b))
    out.append("};")
    return "\n".join(out)


def icbrt(n):
    """Largest r with r**3 <= n, exactly."""
    if n == 0:
        return 0
    r = 1 << ((n.bit_length() + 2) // 3)
    while True:
        s = (2 * r + n // (r * r)) // 3
        if s >= r:
            break
        r = s
    while r ** 3 > n:
        r -= 1
    while (r + 1) ** 3 <= n:
        r += 1
    return r


def inverse_quant_table():
    # x^(1/3) in Q27, rounded to nearest: r = round(cbrt(x * 2^81)).
    values = []
    for x in range(1025):
        n = x << 81
        r = icbrt(n)
        if 8 * n >= (2 * r + 1) ** 3:
            r += 1
        values.append(r)
    assert values[1] == 1 << 27
    out = ["const uint32_t aac_inverse_quant_table[AAC_INVERSE_QUANT_ENTRIES] = {"]
    for i in range(0, len(values), 6):
        out.append("    " + " ".join("%du," % v for v in values[i:i + 6]))
    out.append("};")
    return "\n".join(out)


def tns_tables():
    # Reflection coefficients of the TNS inverse quantisation for 3- and
    # 4-bit resolution, indexed by the signed coefficient plus half the range.
    out = []
    for bits in (3, 4):
        half = 1 << (bits - 1)
        iqfac = (half - 0.5) / (math.pi / 2)
        iqfac_m = (half + 0.5) / (math.pi / 2)
        values = []
        for c in range(-half, half):
            v = math.sin(c / (iqfac if c >= 0 else iqfac_m))
            values.append(max(-(1 << 31), min((1 << 31) - 1, int(round(v * (1 << 31))))))
        out.append("const int32_t aac_tns_coef_res%d[%d] = {" % (bits, 2 * half))
        for i in range(0, len(values), 4):
            out.append("    " + " ".join("%d," % v for v in values[i:i + 4]))
        out.append("};")
    return "\n".join(out)


def band_tables(table_dir):
    out = []
    for kind, fname, top in (("long", "swb-offset-long.tsv", 1024), ("short", "swb-offset-short.tsv", 128)):
        rows = read_tsv(os.path.join(table_dir, fname))
        distinct = []
        index_of = []
        for r in rows[:12]:
            offsets = [int(x) for x in r["offsets"].split(",")]
            assert len(offsets) == int(r["num_swb"]) + 1 and offsets[0] == 0 and offsets[-1] == top
            ends = offsets[1:]
            if ends not in distinct:
                distinct.append(ends)
            index_of.append(distinct.index(ends))
        for i, ends in enumerate(distinct):
            out.append("const uint16_t aac_sfb_%s_%d[%d] = {%s};" % (kind, i, len(ends), ", ".join(map(str, ends))))
        out.append("const aac_sfb_table aac_sfb_%s[12] = {" % kind)
        for i, r in enumerate(rows[:12]):
            out.append("    {aac_sfb_%s_%d, %d},  // %s Hz" % (kind, index_of[i], len(distinct[index_of[i]]), r["sample_rate"]))
        out.append("};")
    rows = read_tsv(os.path.join(table_dir, "tns-max-bands.tsv"))
    out.append("const uint8_t aac_tns_max_bands_long[12] = {%s};" % ", ".join(r["long_main_lc"] for r in rows[:12]))
    out.append("const uint8_t aac_tns_max_bands_short[12] = {%s};" % ", ".join(r["short_main_lc"] for r in rows[:12]))
    return "\n".join(out)


SPECTRAL = [("aac_huff_book%d" % i, "spectral-cb%02d.tsv" % i) for i in range(1, 12)]
SBR = [
    ("aac_sbr_env_level10_t", "sbr-t_huffman_env_1_5dB.tsv"),
    ("aac_sbr_env_level10_f", "sbr-f_huffman_env_1_5dB.tsv"),
    ("aac_sbr_env_balance10_t", "sbr-t_huffman_env_bal_1_5dB.tsv"),
    ("aac_sbr_env_balance10_f", "sbr-f_huffman_env_bal_1_5dB.tsv"),
    ("aac_sbr_env_level11_t", "sbr-t_huffman_env_3_0dB.tsv"),
    ("aac_sbr_env_level11_f", "sbr-f_huffman_env_3_0dB.tsv"),
    ("aac_sbr_env_balance11_t", "sbr-t_huffman_env_bal_3_0dB.tsv"),
    ("aac_sbr_env_balance11_f", "sbr-f_huffman_env_bal_3_0dB.tsv"),
    ("aac_sbr_noise_level11_t", "sbr-t_huffman_noise_3_0dB.tsv"),
    ("aac_sbr_noise_balance11_t", "sbr-t_huffman_noise_bal_3_0dB.tsv"),
]
PS = [
    ("aac_ps_iid_default_f", "ps-iid-default-freq.tsv"),
    ("aac_ps_iid_default_t", "ps-iid-default-time.tsv"),
    ("aac_ps_iid_fine_f", "ps-iid-fine-freq.tsv"),
    ("aac_ps_iid_fine_t", "ps-iid-fine-time.tsv"),
    ("aac_ps_icc_f", "ps-icc-freq.tsv"),
    ("aac_ps_icc_t", "ps-icc-time.tsv"),
]


def generate(table_dir):
    parts = [
        "// Generated by scripts/gen_aac_tables.py from the ISO/IEC 14496-3 table",
        "// files (Huffman codebooks, band offsets, TNS limits); do not edit.",
        "",
        '#include "aac_tables.h"',
        "",
    ]
    for name, fname in SPECTRAL:
        parts.append(range_table(name, huffman_rows(os.path.join(table_dir, fname))))
        parts.append("")
    parts.append(range_table("aac_huff_scalefactor", huffman_rows(os.path.join(table_dir, "scalefactor.tsv"))))
    parts.append("")
    for name, fname in SBR + PS:
        parts.append(tree_table(name, huffman_rows(os.path.join(table_dir, fname))))
        parts.append("")
    parts.append(band_tables(table_dir))
    parts.append("")
    parts.append(inverse_quant_table())
    parts.append("")
    parts.append(tns_tables())
    parts.append("")
    return "\n".join(parts)


def main(argv):
    check = argv[1:2] == ["--check"]
    args = argv[2:] if check else argv[1:]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    text = generate(args[0])
    if check:
        with open(args[1], encoding="ascii") as f:
            if f.read() != text:
                print("%s is not what %s gives" % (args[1], args[0]), file=sys.stderr)
                return 1
        return 0
    with open(args[1], "w", encoding="ascii") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
