#!/usr/bin/env python3
"""Prints the lower-case table of src/console/unicode_text.cc.

Each row {first, last, delta, stride} maps every stride-th code point from first to last to
itself plus delta. The mapping is Unicode's simple one: one character to one character, so
U+0130 (capital I with dot) becomes a plain "i".
"""
mapping = {}
for cp in range(0x110000):
    if 0xD800 <= cp < 0xE000:
        continue
    lower = chr(cp).lower()
    if len(lower) == 1 and ord(lower) != cp:
        mapping[cp] = ord(lower)
mapping[0x130] = 0x69

cps = sorted(mapping)
i = 0
while i < len(cps):
    first = cps[i]
    delta = mapping[first] - first
    run1 = i
    while run1 + 1 < len(cps) and cps[run1 + 1] == cps[run1] + 1 and mapping[cps[run1 + 1]] - cps[run1 + 1] == delta:
        run1 += 1
    run2 = i
    while run2 + 1 < len(cps) and cps[run2 + 1] == cps[run2] + 2 and mapping[cps[run2 + 1]] - cps[run2 + 1] == delta:
        run2 += 1
    last, stride, i = (cps[run2], 2, run2 + 1) if run2 > run1 else (cps[run1], 1, run1 + 1)
    print("    {0x%04X, 0x%04X, %d, %d}," % (first, last, delta, stride))
