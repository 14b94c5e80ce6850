#!/usr/bin/python3
"""The Windows executable's structure and resources, read with python3-pefile.

usage: pe_test.py <tavimo.exe> <icons/icon.ico>
"""

import io
import struct
import sys
import unittest
import xml.etree.ElementTree as ET
import zlib

import pefile

EXE = ""
ICO = ""

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
LANG_EN_US = 1033
SIZES = [16, 24, 32, 48, 64, 128, 256]


def resources(pe, kind):
    """{(id, language): bytes} of one resource type."""
    found = {}
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id != kind:
            continue
        for named in entry.directory.entries:
            for lang in named.directory.entries:
                data = lang.data.struct
                found[(named.id, lang.id)] = pe.get_data(data.OffsetToData, data.Size)
    return found


def png_chunks(data):
    """(width, height, bit depth, colour type, [chunk types]) of a PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    stream = io.BytesIO(data[8:])
    chunks = []
    header = None
    while True:
        length_bytes = stream.read(4)
        if len(length_bytes) < 4:
            break
        (length,) = struct.unpack(">I", length_bytes)
        kind = stream.read(4)
        body = stream.read(length)
        (crc,) = struct.unpack(">I", stream.read(4))
        if zlib.crc32(kind + body) != crc:
            raise ValueError("bad CRC in " + kind.decode())
        chunks.append(kind.decode("ascii"))
        if kind == b"IHDR":
            header = struct.unpack(">IIBB", body[:10])
    return header + (chunks,)


class ExecutableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE)

    def test_a_64_bit_gui_program(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])
        self.assertEqual(self.pe.OPTIONAL_HEADER.Magic, 0x20B)  # PE32+
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])

    def test_imports(self):
        imports = {i.dll.decode().lower(): [f.name.decode() for f in i.imports] for i in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertEqual(
            sorted(imports["webview2loader.dll"]),
            ["CreateCoreWebView2EnvironmentWithOptions", "GetAvailableCoreWebView2BrowserVersionString"],
        )
        # Linked statically: no compiler run-time libraries to ship beside the program.
        for dll in imports:
            self.assertNotRegex(dll, r"^(libstdc\+\+|libgcc|libwinpthread)", dll)

    def test_version_block(self):
        self.assertEqual(list(resources(self.pe, RT_VERSION)), [(1, LANG_EN_US)])
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (0x00010000, 0))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (0x00010000, 0))
        self.assertEqual(fixed.FileFlagsMask, 0x3F)
        self.assertEqual(fixed.FileFlags, 0)
        self.assertEqual(fixed.FileOS, 0x40004)  # VOS_NT_WINDOWS32
        self.assertEqual(fixed.FileType, 1)  # VFT_APP

        tables = {}
        translations = []
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    tables[table.LangID.decode()] = {k.decode(): v.decode() for k, v in table.entries.items()}
            elif info.Key == b"VarFileInfo":
                for var in info.Var:
                    translations.append(var.entry)
        self.assertEqual(
            tables,
            {
                "000004b0": {
                    "CompanyName": "client",
                    "FileDescription": "Tavimo",
                    "FileVersion": "1.0.0",
                    "ProductName": "Tavimo",
                    "ProductVersion": "1.0.0",
                }
            },
        )
        self.assertEqual(translations, [{b"Translation": "0x0000 0x04b0"}])

    def test_icon_group(self):
        groups = resources(self.pe, RT_GROUP_ICON)
        self.assertEqual(list(groups), [(32512, LANG_EN_US)])
        group = groups[(32512, LANG_EN_US)]
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((reserved, kind, count), (0, 1, 7))
        images = resources(self.pe, RT_ICON)
        self.assertEqual(sorted(images), [(i, LANG_EN_US) for i in range(1, 8)])
        for index, size in enumerate(SIZES):
            with self.subTest(size=size):
                width, height, _, _, planes, bpp, length, image_id = struct.unpack_from(
                    "<BBBBHHIH", group, 6 + 14 * index
                )
                self.assertEqual((width or 256, height or 256, planes, bpp), (size, size, 1, 32))
                self.assertEqual(image_id, index + 1)
                png = images[(image_id, LANG_EN_US)]
                self.assertEqual(length, len(png))
                w, h, depth, colour, chunks = png_chunks(png)
                self.assertEqual((w, h, depth, colour), (size, size, 8, 2))  # 8-bit RGB, no alpha
                self.assertIn("iCCP", chunks)
                self.assertNotIn("tRNS", chunks)
                self.assertLess(chunks.index("iCCP"), chunks.index("IDAT"))

    def test_icon_images_are_the_icon_files(self):
        with open(ICO, "rb") as f:
            ico = f.read()
        images = resources(self.pe, RT_ICON)
        _, _, count = struct.unpack_from("<HHH", ico)
        self.assertEqual(count, 7)
        for index in range(count):
            _, _, _, _, _, _, length, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * index)
            self.assertEqual(images[(index + 1, LANG_EN_US)], ico[offset : offset + length])

    def test_manifest(self):
        manifests = resources(self.pe, RT_MANIFEST)
        self.assertEqual(list(manifests), [(1, LANG_EN_US)])
        ns = "{urn:schemas-microsoft-com:asm.v1}"
        root = ET.fromstring(manifests[(1, LANG_EN_US)])
        self.assertEqual(root.tag, ns + "assembly")
        self.assertEqual([child.tag for child in root], [ns + "dependency"])
        identities = root.findall(f"{ns}dependency/{ns}dependentAssembly/{ns}assemblyIdentity")
        self.assertEqual(len(identities), 1)
        self.assertEqual(
            identities[0].attrib,
            {
                "type": "win32",
                "name": "Microsoft.Windows.Common-Controls",
                "version": "6.0.0.0",
                "processorArchitecture": "*",
                "publicKeyToken": "6595b64144ccf1df",
                "language": "*",
            },
        )
        # Nothing else: no execution level, no supported-OS list, no DPI awareness.
        text = manifests[(1, LANG_EN_US)].decode()
        for absent in ("trustInfo", "requestedExecutionLevel", "compatibility", "dpiAware", "dpiAwareness"):
            self.assertNotIn(absent, text)


if __name__ == "__main__":
    EXE, ICO = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
