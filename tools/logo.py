#!/usr/bin/env python3
"""Turns the logo (src/console/logo.svg) into the program's icon and the page's favicon.

The logo is drawn once, as SVG; the build makes everything else from it with this script
(Python's standard library only):

  logo.py ico LOGO.svg OUT.ico             the Windows icon: 16, 24, 32, 48 and 64 pixels as
                                           32-bit bitmaps, 256 pixels as PNG
  logo.py page PAGE.html LOGO.svg OUT.html the page with the logo as its favicon: the line
                                           <link rel="icon" href="data:,"> becomes a data:
                                           address that holds the SVG

Only what the logo uses is understood: <circle> and <path> with M, C, A and Z (absolute and
relative forms) and a literal fill colour; anything else stops the build with a message.
"""

import base64
import math
import re
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

ICON_SIZES = (16, 24, 32, 48, 64, 256)
SAMPLE_ROWS = 4  # vertical samples per pixel; horizontal coverage is computed exactly
FAVICON_MARK = '<link rel="icon" href="data:,">'


def fail(message):
    sys.exit(f"logo.py: {message}")


def colour(text):
    m = re.fullmatch(r"#([0-9a-fA-F]{6})", text or "")
    if not m:
        fail(f"fill {text!r} is not a #RRGGBB colour")
    v = int(m.group(1), 16)
    return (v >> 16) & 255, (v >> 8) & 255, v & 255


def circle_polygon(cx, cy, r, steps=96):
    return [(cx + r * math.cos(2 * math.pi * i / steps), cy + r * math.sin(2 * math.pi * i / steps))
            for i in range(steps)]


def arc_points(x1, y1, rx, ry, angle, large, sweep, x2, y2, steps=48):
    """The SVG arc from (x1, y1) to (x2, y2), without its first point (SVG 1.1 appendix F.6)."""
    if rx == 0 or ry == 0:
        return [(x2, y2)]
    phi = math.radians(angle)
    cos_p, sin_p = math.cos(phi), math.sin(phi)
    dx, dy = (x1 - x2) / 2, (y1 - y2) / 2
    xp, yp = cos_p * dx + sin_p * dy, -sin_p * dx + cos_p * dy
    rx, ry = abs(rx), abs(ry)
    scale = (xp * xp) / (rx * rx) + (yp * yp) / (ry * ry)
    if scale > 1:
        rx, ry = rx * math.sqrt(scale), ry * math.sqrt(scale)
    num = rx * rx * ry * ry - rx * rx * yp * yp - ry * ry * xp * xp
    den = rx * rx * yp * yp + ry * ry * xp * xp
    co = math.sqrt(max(0.0, num / den)) if den else 0.0
    if large == sweep:
        co = -co
    cxp, cyp = co * rx * yp / ry, -co * ry * xp / rx
    cx = cos_p * cxp - sin_p * cyp + (x1 + x2) / 2
    cy = sin_p * cxp + cos_p * cyp + (y1 + y2) / 2

    def angle_of(ux, uy, vx, vy):
        return math.atan2(ux * vy - uy * vx, ux * vx + uy * vy)

    t1 = angle_of(1, 0, (xp - cxp) / rx, (yp - cyp) / ry)
    dt = angle_of((xp - cxp) / rx, (yp - cyp) / ry, (-xp - cxp) / rx, (-yp - cyp) / ry)
    if not sweep and dt > 0:
        dt -= 2 * math.pi
    elif sweep and dt < 0:
        dt += 2 * math.pi
    points = []
    for i in range(1, steps + 1):
        t = t1 + dt * i / steps
        x, y = rx * math.cos(t), ry * math.sin(t)
        points.append((cos_p * x - sin_p * y + cx, sin_p * x + cos_p * y + cy))
    return points


def path_polygons(d):
    tokens = re.findall(r"[MmCcAaZzLlHhVv]|-?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?", d)
    polygons, current = [], []
    x = y = start_x = start_y = 0.0
    i, command = 0, None

    def numbers(n):
        nonlocal i
        values = [float(t) for t in tokens[i:i + n]]
        if len(values) != n or any(re.fullmatch(r"[A-Za-z]", t) for t in tokens[i:i + n]):
            fail(f"path {d!r}: {command} needs {n} numbers")
        i += n
        return values

    while i < len(tokens):
        if re.fullmatch(r"[A-Za-z]", tokens[i]):
            command = tokens[i]
            i += 1
        if command is None or command not in "MmCcAaZz":
            fail(f"path {d!r}: command {command!r} is not supported")
        relative = command.islower()
        ox, oy = (x, y) if relative else (0.0, 0.0)
        c = command.upper()
        if c == "M":
            if current:
                polygons.append(current)
            px, py = numbers(2)
            x, y = ox + px, oy + py
            start_x, start_y = x, y
            current = [(x, y)]
            command = "L"  # pairs after a move would be lines, which the logo does not use
        elif c == "C":
            x1, y1, x2, y2, px, py = numbers(6)
            p0, p1, p2, p3 = (x, y), (ox + x1, oy + y1), (ox + x2, oy + y2), (ox + px, oy + py)
            for s in range(1, 33):
                t = s / 32
                u = 1 - t
                current.append((u ** 3 * p0[0] + 3 * u * u * t * p1[0] + 3 * u * t * t * p2[0] + t ** 3 * p3[0],
                                u ** 3 * p0[1] + 3 * u * u * t * p1[1] + 3 * u * t * t * p2[1] + t ** 3 * p3[1]))
            x, y = p3
        elif c == "A":
            rx, ry, angle, large, sweep, px, py = numbers(7)
            current.extend(arc_points(x, y, rx, ry, angle, int(large), int(sweep), ox + px, oy + py))
            x, y = ox + px, oy + py
        elif c == "Z":
            x, y = start_x, start_y
            if current:
                polygons.append(current)
            current = []
            command = None
    if current:
        polygons.append(current)
    return polygons


def read_logo(path):
    root = ET.parse(path).getroot()
    view = [float(v) for v in root.get("viewBox", "").split()]
    if len(view) != 4:
        fail(f"{path}: the <svg> needs a viewBox")
    shapes = []
    for element in root:
        tag = element.tag.split("}")[-1]
        fill = colour(element.get("fill"))
        if tag == "circle":
            polygon = circle_polygon(float(element.get("cx")), float(element.get("cy")),
                                     float(element.get("r")))
            shapes.append(([polygon], fill))
        elif tag == "path":
            shapes.append((path_polygons(element.get("d")), fill))
        else:
            fail(f"{path}: <{tag}> is not supported")
    return view, shapes


def render(view, shapes, size):
    """RGBA rows of a size x size picture, the view box centred in it and anti-aliased."""
    vx, vy, vw, vh = view
    scale = size / max(vw, vh)
    off_x = (size - vw * scale) / 2 - vx * scale
    off_y = (size - vh * scale) / 2 - vy * scale
    pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]  # premultiplied
    for polygons, (r, g, b) in shapes:
        edges = []
        for polygon in polygons:
            pts = [(px * scale + off_x, py * scale + off_y) for px, py in polygon]
            for (ax, ay), (bx, by) in zip(pts, pts[1:] + pts[:1]):
                if ay != by:
                    edges.append((ax, ay, bx, by))
        cover = [0.0] * (size * size)
        for row in range(size):
            for s in range(SAMPLE_ROWS):
                sy = row + (s + 0.5) / SAMPLE_ROWS
                crossings = []
                for ax, ay, bx, by in edges:
                    if (ay <= sy < by) or (by <= sy < ay):
                        crossings.append((ax + (sy - ay) * (bx - ax) / (by - ay), 1 if by > ay else -1))
                crossings.sort()
                winding = 0
                for k, (cx, direction) in enumerate(crossings[:-1]):
                    winding += direction
                    if winding == 0:
                        continue
                    x0, x1 = max(0.0, cx), min(float(size), crossings[k + 1][0])
                    if x1 <= x0:
                        continue
                    base = row * size
                    first, last = int(x0), min(int(x1), size - 1)
                    weight = 1.0 / SAMPLE_ROWS
                    if first == last:
                        cover[base + first] += (x1 - x0) * weight
                        continue
                    cover[base + first] += (first + 1 - x0) * weight
                    for px in range(first + 1, last):
                        cover[base + px] += weight
                    cover[base + last] += (x1 - last) * weight
        for i, c in enumerate(cover):
            a = min(1.0, c)
            if a <= 0:
                continue
            p = pixels[i]
            keep = 1 - a
            pixels[i] = [r * a + p[0] * keep, g * a + p[1] * keep, b * a + p[2] * keep, a + p[3] * keep]
    rows = []
    for y in range(size):
        row = []
        for p in pixels[y * size:(y + 1) * size]:
            a = p[3]
            if a <= 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(min(255, round(v / a)) for v in p[:3]) + (min(255, round(a * 255)),))
        rows.append(row)
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(v for px in row for v in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(rows):
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colours = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    mask_row = ((size + 31) // 32) * 4  # the AND mask: unused beside the alpha, all zero
    return header + colours + b"\0" * (mask_row * size)


def write_ico(logo, out):
    view, shapes = read_logo(logo)
    images = []
    for size in ICON_SIZES:
        rows = render(view, shapes, size)
        images.append((size, png(rows) if size >= 256 else dib(rows)))
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    with open(out, "wb") as f:
        f.write(header + entries + data)


def write_page(page, logo, out):
    with open(page, encoding="utf-8", newline="") as f:
        html = f.read()
    if html.count(FAVICON_MARK) != 1:
        fail(f"{page} must hold {FAVICON_MARK} exactly once")
    read_logo(logo)  # the same checks as for the icon
    with open(logo, "rb") as f:
        svg = f.read()
    href = "data:image/svg+xml;base64," + base64.b64encode(svg).decode("ascii")
    html = html.replace(FAVICON_MARK, f'<link rel="icon" type="image/svg+xml" href="{href}">')
    with open(out, "w", encoding="utf-8", newline="") as f:
        f.write(html)


def main(argv):
    if len(argv) == 4 and argv[1] == "ico":
        write_ico(argv[2], argv[3])
    elif len(argv) == 5 and argv[1] == "page":
        write_page(argv[2], argv[3], argv[4])
    else:
        fail("usage: logo.py ico LOGO.svg OUT.ico | logo.py page PAGE.html LOGO.svg OUT.html")


if __name__ == "__main__":
    main(sys.argv)
