#!/usr/bin/env python3
"""Looks for the words of another platform in what a person reads of the packages.

    linux_words.py [--texts NAME FILE]... TREE...

Every TREE is a package's files (dpkg-deb -x): each file name, and each text file's lines (a
.gz file as its content), are looked at; so is each FILE (a program's --help, say), shown as
NAME. Binaries are not read: the texts they send to phones are the protocol's own. A hit prints
"where:line: word in: text" and the exit status is 1; `ACCEPTED` lists what stays, and why.
"""
import gzip
import os
import re
import sys

# The words a Linux desktop does not use for its own things, with the one it does.
WORDS = [
    (r"\bMacs?\b", "computer"),
    (r"\bmacOS\b|\bMac OS\b|\bOS X\b", "Linux"),
    (r"\b(MacBook|iMac)\b", "computer"),
    (r"(?i)\bfinder\b", "file manager"),
    (r"\biPhones?\b|\biPads?\b|\biPods?\b|\biOS\b", "phone"),
    (r"\biCloud\b", "the note board"),
    (r"\bFileVault\b", "disk encryption"),
    (r"\bApple\b", "(no maker's name)"),
    (r"\bAirDrop\b|\bSpotlight\b|\bLaunchpad\b|\bGatekeeper\b|\bKeychain\b|\bSafari\b|\bTouch Bar\b", "(a Linux equivalent)"),
    (r"(?i)\bmenu[- ]?bar\b", "tray or panel"),
    (r"\bSystem Preferences\b", "Settings"),
    (r"\bpress Return\b|\bReturn key\b|\bCmd\b|\bCommand key\b|\bOption key\b", "Enter, Ctrl, Alt"),
    (r"[\u2318\u2325\u2303]", "Ctrl, Alt"),
]

# (file name pattern, text pattern, why it stays)
ACCEPTED = [
    (r"/NEWS\.Debian(\.gz)?$", r"quillmere-finder",
     "the news of the send tool's new name says its old one, for people who copied an action that calls it"),
]


def accepted(where, text):
    return any(re.search(f, where) and re.search(t, text) for f, t, _ in ACCEPTED)


def hits_in(where, lines):
    found = []
    for number, line in enumerate(lines, 1):
        for pattern, instead in WORDS:
            m = re.search(pattern, line)
            if m and not accepted(where, line):
                found.append(f"{where}:{number}: \u201c{m.group(0)}\u201d ({instead}) in: {line.strip()}")
    return found


def text_lines(path):
    """The file's lines when it is text (a .gz file's content), else None."""
    try:
        if path.endswith(".gz"):
            with gzip.open(path, "rb") as f:
                data = f.read()
        else:
            with open(path, "rb") as f:
                data = f.read()
    except OSError:
        return None
    if b"\0" in data:
        return None
    try:
        return data.decode("utf-8").splitlines()
    except UnicodeDecodeError:
        return None


def main(argv):
    texts, trees = [], []
    i = 0
    while i < len(argv):
        if argv[i] == "--texts" and i + 2 < len(argv):
            texts.append((argv[i + 1], argv[i + 2]))
            i += 3
        else:
            trees.append(argv[i])
            i += 1
    found, read = [], 0
    for tree in trees:
        for folder, dirs, files in os.walk(tree):
            for name in dirs + files:
                path = os.path.join(folder, name)
                shown = "/" + os.path.relpath(path, tree)
                found += [h.replace(":1:", ": (file name)", 1) for h in hits_in(shown, [name])]
                if name in files and not os.path.islink(path):
                    lines = text_lines(path)
                    if lines is not None:
                        read += 1
                        found += hits_in(shown, lines)
    for name, path in texts:
        lines = text_lines(path) or []
        read += 1
        found += hits_in(name, lines)
    for hit in found:
        print(hit)
    print(f"linux words: {read} texts read, {len(found)} word(s) of another platform")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
