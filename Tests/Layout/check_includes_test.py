#!/usr/bin/env python3
"""Tools/check-includes.py as the one who breaks a rule meets it: a scratch tree with the
project's own docs/architecture.md, one file per case, the checker run as make test runs it.

usage: check_includes_test.py SOURCE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(SOURCE_DIR, "Tools", "check-includes.py")

# Headers the cases include; each is allowed where it stands.
SUPPORT = {
    "Host/Platform/Platform.h": "#pragma once\n",
    "Host/Platform/DriverCall.h": '#pragma once\n#include "Host/Platform/Platform.h"\n',
    "Host/Firmware/Service.h": '#pragma once\n#include "Host/Platform/Platform.h"\n',
    "Host/Firmware/Events.h": "#pragma once\n",
    "Host/Report/Status.h": "#pragma once\n",
    "Host/Scenario/ScenarioReader.h": "#pragma once\n#include <toml++/toml.h>\n",
    "Host/SpiFlash/PartView.h": "#pragma once\n",
    "Host/S3Support/S3Platform.h": "#pragma once\n",
    "Include/Uefi/Tables.h": "#pragma once\n",
}

# (file, its text, the rule its report names; None: nothing to report)
CASES = [
    ("Host/SpiFlash/Other.cpp", '#include "Host/S3Support/S3Platform.h"\n', "SpiFlash may include"),
    ("Host/Platform/Area.cpp", '#include <vector>\n#include "Host/SpiFlash/PartView.h"\n', "Platform may include"),
    # The platform's headers sit above the databases and below the services.
    ("Host/Platform/Tables.h", '#pragma once\n#include "Host/Firmware/Service.h"\n', "Platform headers may include"),
    ("Host/Scenario/Areas.h", '#pragma once\n#include "Host/S3Support/S3Platform.h"\n', "Scenario may include"),
    ("Host/Firmware/Events.cpp", '#include "Events.h"\n#include "Host/Platform/DriverCall.h"\n',
     "Firmware databases may include"),
    ("Driver/Entry.cpp", '#include "Uefi/Tables.h"\n#include "Host/Report/Status.h"\n', "Driver may include"),
    ("Host/Firmware/Json.h", "#pragma once\n#include <nlohmann/json.hpp>\n",
     "a header of Firmware services includes no JSON or TOML library"),
    ("Host/Platform/Reader.h", '#pragma once\n#include "Host/Scenario/ScenarioReader.h"\n',
     "a header of Platform headers includes no JSON or TOML library"),
    ("Host/SpiFlash/Model.cpp", '#include "Host/Firmware/Service.h"\n#include "Host/Platform/Platform.h"\n'
     '#include "Host/SpiFlash/PartView.h"\n#include "Uefi/Tables.h"\n', None),
    ("Host/Firmware/BootServices.cpp", '#include "Service.h"\n#include "Host/Firmware/Events.h"\n', None),
    ("Host/Report/Report.h", "#pragma once\n#include <nlohmann/json_fwd.hpp>\n", None),
    ("Host/Report/Report.cpp", '#include <nlohmann/json.hpp>\n#include "Host/Scenario/ScenarioReader.h"\n', None),
    ("Host/Scenario/Cursor.h", '#pragma once\n#include "Host/Scenario/ScenarioReader.h"\n', None),
    ("Tools/dxe-sim/Run.cpp", '#include "Host/SpiFlash/PartView.h"\n#include "Host/S3Support/S3Platform.h"\n', None),
]


class Tree:
    def __init__(self, files):
        self.root = tempfile.mkdtemp(prefix="check-includes-")
        os.makedirs(os.path.join(self.root, "docs"))
        shutil.copy(os.path.join(SOURCE_DIR, "docs", "architecture.md"), os.path.join(self.root, "docs"))
        for rel, text in {**SUPPORT, **files}.items():
            os.makedirs(os.path.dirname(os.path.join(self.root, rel)), exist_ok=True)
            with open(os.path.join(self.root, rel), "w") as f:
                f.write(text)

    def check(self):
        r = subprocess.run([sys.executable, CHECK, self.root], capture_output=True, text=True)
        return r.returncode, r.stdout, r.stderr

    def close(self):
        shutil.rmtree(self.root)


class CheckIncludes(unittest.TestCase):
    def run_tree(self, files):
        tree = Tree(files)
        try:
            return tree.check()
        finally:
            tree.close()

    def test_each_case_alone(self):
        for rel, text, rule in CASES:
            with self.subTest(file=rel):
                code, out, err = self.run_tree({rel: text})
                self.assertEqual(err, "")
                if rule is None:
                    self.assertEqual((code, out), (0, ""))
                    continue
                self.assertEqual(code, 1, out)
                lines = [l for l in out.splitlines() if l.startswith(rel + ":")]
                self.assertEqual(len(lines), 1, out)
                # the line of the forbidden include, what it includes and the rule
                broken = text.splitlines()[-1]
                self.assertTrue(lines[0].startswith(f"{rel}:{len(text.splitlines())}: includes "), lines[0])
                self.assertIn(broken.split(" ", 1)[1].strip('"<>'), lines[0])
                self.assertIn("rule: " + rule, lines[0])

    def test_all_cases_together_report_each_breach_once(self):
        code, out, _ = self.run_tree({rel: text for rel, text, _ in CASES})
        self.assertEqual(code, 1)
        reported = sorted(l.split(":", 1)[0] for l in out.splitlines() if ": includes " in l)
        self.assertEqual(reported, sorted(rel for rel, _, rule in CASES if rule is not None))

    def test_a_table_naming_an_unknown_room_stops_the_check(self):
        tree = Tree({})
        try:
            doc = os.path.join(tree.root, "docs", "architecture.md")
            with open(doc) as f:
                text = f.read()
            with open(doc, "w") as f:
                f.write(text.replace("| Memory, Record, Scenario, Report, Firmware databases |",
                                     "| Memory, Records, Scenario, Report, Firmware databases |", 1))
            code, out, err = tree.check()
        finally:
            tree.close()
        self.assertEqual(code, 2)
        self.assertIn('may include "Records", which is no room or group of the table', err)


if __name__ == "__main__":
    unittest.main()
