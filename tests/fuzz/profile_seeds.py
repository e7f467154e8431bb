#!/usr/bin/env python3
"""Seeds for the profile fuzz target shaped like what a real machine holds: the per-user
capture values as the driver stores them (REG_DWORD, 4 bytes), the kernel driver's
hardware parameters as the installer writes them, and settings files as
DVM_CONFIGURESTORAGE saves them (the format, source and display records, 64 bytes).

An input is read by tests/fuzz/profile_fuzz.cpp through FuzzedDataProvider, which takes
numbers from the end of the input and byte strings from its front; a seed is built the
same way. Writes one file per seed, named by its SHA-1, into the directory given
(default tests/fuzz/corpus/profile):  tests/fuzz/profile_seeds.py [DIR]
"""
import hashlib
import pathlib
import struct
import sys

# The value names in the order the target visits them.
USER_VALUES = ["Width", "Height", "Format", "Connector", "VideoStd", "Hue", "Saturation", "Brightness",
               "Contrast", "HFilter", "VFilter"]
HARDWARE_VALUES = ["FBSize", "ZelVgaChip", "Decoder", "Scaler", "TunerExist"]
REG_TYPES = {"REG_DWORD": 0, "REG_SZ": 1, "REG_BINARY": 2, "REG_QWORD": 3, "REG_MULTI_SZ": 4, "REG_NONE": 5}


class Input:
    """Bytes in FuzzedDataProvider's order: numbers are read from the end backwards
    (most significant byte first), byte strings from the front."""

    def __init__(self):
        self.front = bytearray()
        self.back = []  # in the order read

    def number(self, value, size):
        for shift in range(8 * (size - 1), -1, -8):
            self.back.append((value >> shift) & 0xFF)

    def small(self, value):  # a range that fits one byte
        self.number(value, 1)

    def boolean(self, value):
        self.small(1 if value else 0)

    def data(self, raw):
        self.front += raw

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write_value(inp, value):
    """A value as WriteValue reads it: None deletes it, an int is a REG_DWORD of any
    number, (type, bytes) a value of that type."""
    if value is None:
        inp.small(0)
    elif isinstance(value, int):
        inp.small(3)
        inp.number(value & 0xFFFFFFFF, 4)
    else:
        kind, raw = value
        assert len(raw) <= 12
        inp.small(4)
        inp.small(REG_TYPES[kind])
        inp.small(len(raw))
        inp.data(raw)


def settings_file(width=320, height=240, fmt=6, std=0, connector=1, brightness=128, saturation=64, contrast=64,
                  hue=0, hfilter=3, vfilter=0):
    return (struct.pack("<6I", 24, width, height, fmt, 0, 0) + struct.pack("<3I", 12, std, connector) +
            struct.pack("<4Ii2I", 28, brightness, saturation, contrast, hue, hfilter, vfilter))


def seed(user=None, hardware=None, file=None):
    """user and hardware: {name: value}; file: the settings file's bytes, or None."""
    user, hardware = user or {}, hardware or {}
    inp = Input()
    for name in USER_VALUES:
        inp.boolean(name in user)
        if name in user:
            write_value(inp, user[name])
    for name in HARDWARE_VALUES:
        inp.small(0 if name in hardware else 1)
        if name in hardware:
            write_value(inp, hardware[name])
    inp.boolean(file is not None)
    raw = file or b""
    assert len(raw) <= 80
    inp.small(len(raw))
    inp.data(raw)
    return inp.bytes()


STORED = {"Width": 320, "Height": 240, "Format": 6, "Connector": 1, "VideoStd": 0, "Hue": 0, "Saturation": 64,
          "Brightness": 128, "Contrast": 64, "HFilter": 3, "VFilter": 0}
INSTALLED = {"FBSize": 4194304, "ZelVgaChip": 273, "Decoder": 12838, "Scaler": 0, "TunerExist": 1}


def seeds():
    yield seed(STORED)
    yield seed(STORED, INSTALLED)
    yield seed(STORED, INSTALLED, settings_file())
    yield seed({}, {}, settings_file())
    for fmt in range(9):
        yield seed(dict(STORED, Format=fmt), {}, settings_file(fmt=fmt))
    for width, height in [(160, 120), (640, 480), (720, 576), (1024, 768), (1, 1), (0x7FFFFFFF, 2)]:
        yield seed(dict(STORED, Width=width, Height=height), {}, settings_file(width=width, height=height))
    for std, connector in [(1, 0), (2, 2), (0, 3), (1, 1)]:
        yield seed(dict(STORED, VideoStd=std, Connector=connector), {}, settings_file(std=std, connector=connector))
    yield seed(dict(STORED, Hue=-128 & 0xFFFFFFFF, Brightness=255, Contrast=0, Saturation=127, HFilter=7, VFilter=3),
               {}, settings_file(hue=-128, brightness=255, contrast=0, saturation=127, hfilter=7, vfilter=3))
    # Older and smaller hardware: the chip before the newer family, a 1 MiB frame
    # buffer, the scaler without filters, no tuner.
    yield seed(STORED, dict(INSTALLED, ZelVgaChip=272))
    yield seed(STORED, dict(INSTALLED, FBSize=1048576))
    yield seed(STORED, dict(INSTALLED, Scaler=273, TunerExist=0))
    # Values of the wrong type or size, as an older tool or a hand edit leaves them.
    yield seed(dict(STORED, Width=("REG_SZ", "320".encode("utf-16-le") + b"\0\0"), Height=("REG_BINARY", b"\xf0\x00")))
    yield seed(dict(STORED, Format=("REG_QWORD", struct.pack("<Q", 6))), {"FBSize": ("REG_BINARY", b"\x00\x00\x40")})
    yield seed({name: None for name in USER_VALUES}, {name: None for name in HARDWARE_VALUES})
    # Settings files cut short, grown long, or of another version's record sizes.
    full = settings_file(width=640, height=480, fmt=2, std=1)
    for cut in (0, 4, 24, 36, 63):
        yield seed(STORED, {}, full[:cut])
    yield seed(STORED, {}, full + b"\xff" * 16)
    yield seed(STORED, {}, struct.pack("<6I", 20, 640, 480, 2, 0, 0) + full[24:])


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "corpus" / "profile")
    out.mkdir(parents=True, exist_ok=True)
    count = 0
    for data in seeds():
        (out / hashlib.sha1(data).hexdigest()).write_bytes(data)
        count += 1
    print(f"{count} seeds in {out}")


if __name__ == "__main__":
    main()
