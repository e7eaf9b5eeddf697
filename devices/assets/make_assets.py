#!/usr/bin/env python3
"""Writes the terminal assets beside this script: the form files of each form set, the logos
and HWCNF.PAR. Run it again after a change here; the build embeds what it wrote."""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# Form set: screen width, height, card-class buttons, cashback "N" button, enter on amount
# confirmation, idle template, status indicators, card-entry pictures.
SETS = {
    "ipp320": (128, 64, "ABCD", False, False, "TEMPLLD.HTM", "", "SWIPE.BMP"),
    "ipp350": (320, 240, "ABCDE", False, False, "TEMPLLIMG.HTM", "", "SWIPE.PNG INSERT.PNG"),
    "isc250": (480, 272, "ABCDE", True, True, "TEMPLLIMG.HTM", "",
               "SWIPE.PNG INSERT.PNG TAP.PNG"),
    "isc350": (640, 480, "ABCDE", True, True, "TEMPLLIMG.HTM", "",
               "SWIPE.PNG INSERT.PNG TAP.PNG"),
    "isc480": (800, 480, "ABCDE", True, True, "TEMPLLIMG.HTM", "",
               "SWIPE.PNG INSERT.PNG TAP.PNG"),
    "icm122": (128, 64, "ABCD", False, False, "TEMPLLP.HTM", "battery",
               "SWIPE.BMP INSERT.BMP"),
    "imp657": (320, 240, "ABCDE", False, False, "TEMPLLP.HTM", "battery wifi",
               "SWIPE.PNG INSERT.PNG TAP.PNG"),
    "iup250": (128, 64, "AB", False, False, "TEMPLLD.HTM", "", "INSERT.BMP TAP.BMP"),
    "iuc285": (128, 64, "", False, False, "TEMPLLD.HTM", "", "TAP.BMP"),
}
# The UPP application's form sets: screen, card-class buttons, cashback "N" button, enter on
# amount confirmation, card-entry pictures, card-class prompt label, approval screens.
UPP_SETS = {
    "l8000": (800, 480, "ABCDE", True, True, "SWIPE.PNG INSERT.PNG TAP.PNG", "PROMPT6", True),
    "l7000": (800, 480, "ABCDE", True, True, "SWIPE.PNG INSERT.PNG TAP.PNG", "PROMPT6", True),
    "l5000": (480, 320, "ABCDE", True, True, "SWIPE.PNG INSERT.PNG TAP.PNG", "PROMPT6", True),
    "l3000": (320, 240, "ABCDE", False, False, "SWIPE.PNG INSERT.PNG TAP.PNG", "PROMPT6", False),
    "m5000": (320, 480, "ABCDE", True, True, "SWIPE.PNG INSERT.PNG TAP.PNG", "PROMPT6", True),
    "lk2500": (320, 240, "ABCDE", False, False, "SWIPE.PNG INSERT.PNG TAP.PNG", "PROMPT15", False),
    "s2000": (240, 320, "ABCDE", True, True, "SWIPE.PNG INSERT.PNG TAP.PNG", "PROMPTLINE1", False),
    "s4000": (640, 240, "", False, False, "SWIPE.PNG INSERT.PNG TAP.PNG", None, False),
    "s5000": (240, 320, "ABCDE", True, True, "SWIPE.PNG INSERT.PNG TAP.PNG", "PROMPTLINE1", False),
    "s8000": (320, 160, "", False, False, "INSERT.PNG TAP.PNG", None, False),
}
APPROVALS = ("MC", "VI", "DI")
# The approval videos (videos/HVAPPR<brand>_<size>.webm) are checked in, made once with
#   ffmpeg -f lavfi -i color=c=<colour>:s=<size>:d=1:r=10 -c:v libvpx -b:v 20k -an <file>
NO_CASHBACK = {"iup250", "iuc285"}
NO_CARDCLASS = {"iuc285"}
CLASSES = {"A": "DEBIT", "B": "CREDIT", "C": "EBT CASH", "D": "EBT FOOD", "E": "STORE CARD"}


def form(name, w, h, body):
    return ('<?xml version="1.0" encoding="ISO-8859-1"?>\n'
            f'<form name="{name}" width="{w}" height="{h}">\n{body}</form>\n')


def line_display(w, h):
    return f'  <linedisplay id="LINES" x="0" y="{h // 4}" width="{w}" height="{h // 2}"/>\n'


def button(bid, x, y, w, h, text, hidden=False, picture=None):
    extra = f' picture="{picture}"' if picture else ""
    vis = ' visible="false"' if hidden else ""
    return (f'  <button id="{bid}" x="{x}" y="{y}" width="{w}" height="{h}"'
            f' text="{text}"{extra}{vis}/>\n')


def hvcsel(w, h, ids, label="PROMPT6"):
    body = f'  <label id="{label}" x="0" y="0" width="{w}" text="iv{label}"/>\n'
    body += line_display(w, h)
    bw = w // max(len(ids), 1)
    for i, b in enumerate(ids):
        body += button(b, i * bw, h * 3 // 4, bw, h // 4, CLASSES[b], True,
                       CLASSES[b].replace(" ", "") + ".PNG")
    return form("HVCSEL", w, h, body)


def hvasel(w, h, with_n):
    body = ""
    if h <= 64:
        body += f'  <label id="PROMPTLINE0" x="0" y="0" width="{w}" text="CASHBACK"/>\n'
    body += f'  <label id="PROMPTLINE1" x="0" y="{h // 8}" width="{w}" text=""/>\n'
    body += line_display(w, h)
    ids = ["A", "B", "C", "O"] + (["N"] if with_n else [])
    bw = w // len(ids)
    texts = {"A": "$ivCB1", "B": "$ivCB2", "C": "$ivCB3", "O": "OTHER", "N": "NO"}
    for i, b in enumerate(ids):
        body += button(b, i * bw, h * 3 // 4, bw, h // 4, texts[b])
    return form("HVASEL", w, h, body)


def hvccod(w, h, pictures):
    body = f'  <label id="PROMPTLINE1" x="0" y="0" width="{w}" text=""/>\n'
    body += line_display(w, h)
    for i, p in enumerate(pictures.split()):
        body += f'  <image id="CARD{i + 1}" x="{i * (w // 3)}" y="{h * 3 // 4}" source="{p}"/>\n'
    return form("HVCCOD", w, h, body)


def hvamtv(w, h, enter):
    body = f'  <label id="PROMPTLINE1" x="0" y="0" width="{w}" text=""/>\n'
    body += line_display(w, h)
    body += button("Y", 0, h * 3 // 4, w // 2, h // 4, "YES")
    body += button("N", w // 2, h * 3 // 4, w // 2, h // 4, "NO")
    body += f'  <keys enter="{"enabled" if enter else "disabled"}"/>\n'
    return form("HVAMTV", w, h, body)


def hvad(w, h, template, indicators):
    body = f'  <template source="{template}"/>\n'
    body += (f'  <loopimage id="LOGO" x="0" y="0" width="{w}" height="{h}" source="HVAD.PNG"'
             ' delay="5000"/>\n')
    for ind in indicators.split():
        body += f'  <indicator id="{ind.upper()}" kind="{ind}"/>\n'
    return form("HVAD", w, h, body)


def hvad_image(w, h):
    body = f'  <image id="LOGO" x="0" y="0" width="{w}" height="{h}" source="HVAD.PNG"/>\n'
    return form("HVAD", w, h, body)


def hvappr(brand, w, h):
    body = (f'  <multimedia id="VIDEO" type="video" x="0" y="0" width="{w}" height="{h}"'
            f' source="HVAPPR{brand}.WEBM" autostart="true" volume="160" loop="false"/>\n')
    body += '  <keys cancel="disabled" clear="disabled" enter="disabled"/>\n'
    return form(f"HVAPPR{brand}", w, h, body)


def write(path, data):
    full = os.path.join(HERE, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(full, mode) as f:
        f.write(data)


def logo_pixels(w, h):
    """The system's logo: a frame with a bar-and-ring mark in the middle; 1 is ink."""
    rows = []
    cx, cy = w // 2, h // 2
    r_out, r_in = min(w, h) * 3 // 8, min(w, h) // 4
    bar = max(min(w, h) // 16, 1)
    border = max(min(w, h) // 32, 1)
    for y in range(h):
        row = []
        for x in range(w):
            d2 = (x - cx) ** 2 + (y - cy) ** 2
            ink = (x < border or y < border or x >= w - border or y >= h - border
                   or r_in ** 2 <= d2 <= r_out ** 2 or (abs(y - cy) < bar and abs(x - cx) < r_out))
            row.append(1 if ink else 0)
        rows.append(row)
    return rows


def png(w, h):
    raw = b"".join(b"\x00" + bytes(0 if p else 255 for p in row) for row in logo_pixels(w, h))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    ihdr = struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)  # 8-bit greyscale
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def bmp1(w, h):
    stride = (w + 31) // 32 * 4
    pixels = b""
    for row in reversed(logo_pixels(w, h)):  # bottom-up
        bits = bytearray(stride)
        for x, p in enumerate(row):
            if not p:  # palette 1 is white
                bits[x // 8] |= 0x80 >> (x % 8)
        pixels += bytes(bits)
    palette = b"\x00\x00\x00\x00\xff\xff\xff\x00"
    offset = 14 + 40 + len(palette)
    header = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 1, 0, len(pixels), 2835, 2835, 2, 2)
    return header + info + palette + pixels


HWCNF = ("BLUETOOTH_WAKE_UP_MODE=1\nBLUETOOTH_WAKE_UP_GENERIC=1\nBLUETOOTH_WAKE_UP_APPLE_SPP=1\n"
         "BLUETOOTH_WAKE_UP_APPLE_IAP_BT=1\nBLUETOOTH_WAKE_UP_BASE=1\nBLUETOOTH_WAKE_UP_OPENBT=1\n"
         "BLUETOOTH_SET_SEC_MODE=3\nECO_MODE_SET=600\nSTANDBY_DELAY=11\n")


def main():
    for name, (w, h, ids, with_n, enter, template, indicators, pictures) in SETS.items():
        d = f"forms/{name}/"
        if name not in NO_CARDCLASS:
            write(d + "HVCSEL.K3Z", hvcsel(w, h, ids))
        if name not in NO_CASHBACK:
            write(d + "HVASEL.K3Z", hvasel(w, h, with_n))
        write(d + "HVCCOD.K3Z", hvccod(w, h, pictures))
        write(d + "HVAMTV.K3Z", hvamtv(w, h, enter))
        write(d + "HVAD.K3Z", hvad(w, h, template, indicators))
    for name, (w, h, ids, with_n, enter, pictures, label, approval) in UPP_SETS.items():
        d = f"forms/{name}/"
        if label is not None:
            write(d + "HVCSEL.K3Z", hvcsel(w, h, ids, label))
            write(d + "HVASEL.K3Z", hvasel(w, h, with_n))
            write(d + "HVAMTV.K3Z", hvamtv(w, h, enter))
        write(d + "HVCCOD.K3Z", hvccod(w, h, pictures))
        write(d + "HVAD.K3Z", hvad_image(w, h))
        if approval:
            for brand in APPROVALS:
                write(d + f"HVAPPR{brand}.K3Z", hvappr(brand, w, h))
    for w, h in ((128, 64), (240, 320), (320, 240), (320, 480), (480, 320), (640, 240),
                 (640, 480), (800, 480)):
        write(f"logos/logo_{w}x{h}.png", png(w, h))
    write("logos/logo_128x64.bmp", bmp1(128, 64))
    assert len(HWCNF) == 227
    write("HWCNF.PAR", HWCNF)


if __name__ == "__main__":
    main()
