#!/usr/bin/python3
# Writes reference_quote_fixture.txt: 200 random Unicode strings (fixed seed) and
# their encoding by urllib.parse.quote(s, safe=""), one case a line:
# <hex of the string's UTF-8>\t<quoted text>. Run once; the output is committed.
import random
import urllib.parse

rng = random.Random(20240934)
ranges = [
    (0x20, 0x7E),        # ASCII, reserved characters and "%" included
    (0x00, 0x1F),        # controls
    (0xA0, 0x2FF),       # Latin-1 and Latin Extended
    (0x300, 0x36F),      # combining marks
    (0x2000, 0x206F),    # punctuation, line separators, bidi controls
    (0x4E00, 0x4FFF),    # CJK
    (0xAC00, 0xACFF),    # Hangul
    (0xFFF0, 0xFFFD),    # specials
    (0x1F300, 0x1F6FF),  # emoji
    (0x10000, 0x10FFFF), # any supplementary code point
]


def character():
    low, high = rng.choice(ranges)
    while True:
        c = rng.randint(low, high)
        if not 0xD800 <= c <= 0xDFFF:
            return chr(c)


with open("reference_quote_fixture.txt", "w", encoding="ascii", newline="\n") as out:
    for _ in range(200):
        text = "".join(character() for _ in range(rng.randint(0, 24)))
        out.write(text.encode("utf-8").hex() + "\t" + urllib.parse.quote(text, safe="") + "\n")
