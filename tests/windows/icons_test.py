#!/usr/bin/python3
"""scripts/make-icons.py reproduces the committed icons byte for byte.

usage: icons_test.py <repository root>
"""

import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(".")


class IconsTest(unittest.TestCase):
    def test_generator_reproduces_the_icons(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([sys.executable, str(ROOT / "scripts/make-icons.py"), out], check=True)
            for name in ("icon.png", "icon.ico"):
                with self.subTest(name=name):
                    made = (pathlib.Path(out) / name).read_bytes()
                    self.assertEqual(made, (ROOT / "icons" / name).read_bytes())


if __name__ == "__main__":
    ROOT = pathlib.Path(sys.argv[1])
    unittest.main(argv=sys.argv[:1])
