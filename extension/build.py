#!/usr/bin/env python3
"""Builds the reference extension for each browser family from the one source in this folder.

    extension/build.py OUT

writes OUT/chromium/ (an unpacked extension for Chromium, Chrome, Brave and Edge), OUT/firefox/
(the same for Firefox) and OUT/firefox.xpi (that folder as the zip archive Firefox installs).
The manifest of each is the "common" part of manifest.template.json followed by the part named
after the family; the scripts are the same files for both.
"""

import json
import os
import shutil
import sys
import zipfile

SOURCE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = ("background.js", "bridge.js", "page-api.js")
FAMILIES = ("chromium", "firefox")
# A fixed time stamp for the archive's entries, so that the same source gives the same archive.
ZIP_TIME = (2024, 1, 1, 0, 0, 0)


def manifest(template, family):
    merged = dict(template["common"])
    for name, value in template[family].items():
        if name in merged:
            raise SystemExit("manifest.template.json: %s sets %r, which is common" % (family, name))
        merged[name] = value
    return merged


def write_folder(folder, content):
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    with open(os.path.join(folder, "manifest.json"), "w") as out:
        json.dump(content, out, indent=2)
        out.write("\n")
    for script in SCRIPTS:
        shutil.copyfile(os.path.join(SOURCE, script), os.path.join(folder, script))


def write_xpi(folder, path):
    partial = path + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in ("manifest.json",) + SCRIPTS:
            with open(os.path.join(folder, name), "rb") as data:
                archive.writestr(zipfile.ZipInfo(name, ZIP_TIME), data.read(), zipfile.ZIP_DEFLATED)
    os.replace(partial, path)


def main(argv):
    if len(argv) != 2:
        raise SystemExit("usage: build.py OUT")
    out = os.path.abspath(argv[1])
    with open(os.path.join(SOURCE, "manifest.template.json")) as text:
        template = json.load(text)
    for family in FAMILIES:
        write_folder(os.path.join(out, family), manifest(template, family))
    write_xpi(os.path.join(out, "firefox"), os.path.join(out, "firefox.xpi"))


if __name__ == "__main__":
    main(sys.argv)
