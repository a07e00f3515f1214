"""Prints, as JSON, what a screen reader sees of one application: each accessible object's role,
name, description, text, states and children (those of objects on the screen only), the
attributes of list items and the place on the screen of windows, labels, lists and list items,
from the accessibility bus of the environment.
Run as its own process so that the test's process never connects to a bus; used by
pvhost.Desktop.accessible_tree.

    python3 atspi_tree.py APPLICATION-NAME
"""

import json
import sys

import pyatspi

MAX_DEPTH = 25
# The objects whose place on the screen is read.
PLACED_ROLES = {"frame", "dialog", "label", "list", "list item"}


def text_of(node):
    try:
        text = node.queryText()
    except NotImplementedError:
        return None
    return text.getText(0, text.characterCount)


def attributes_of(node):
    return dict(attribute.split(":", 1) for attribute in node.getAttributes() if ":" in attribute)


def extents_of(node):
    """(x, y, width, height) on the screen, or None for an object that has no place."""
    try:
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except NotImplementedError:
        return None
    return [box.x, box.y, box.width, box.height]


def describe(node, depth=0):
    states = node.getState()
    role = node.getRoleName()
    entry = {
        "role": role,
        "name": node.name,
        "description": node.description,
        "states": sorted(pyatspi.stateToString(state) for state in states.getStates()),
        # Each is one more call over the bus for every object: asked only where the tests look.
        "attributes": attributes_of(node) if role == "list item" else {},
        "extents": extents_of(node) if role in PLACED_ROLES else None,
        "children": [],
    }
    text = text_of(node)
    if text is not None:
        entry["text"] = text
    # What is not on the screen is not read: hidden windows are skipped whole, which keeps a
    # look quick (every property is a call over the bus).
    showing = depth == 0 or "showing" in entry["states"]
    if showing and depth < MAX_DEPTH:
        for index in range(node.childCount):
            child = node.getChildAtIndex(index)
            if child is not None:
                entry["children"].append(describe(child, depth + 1))
    return entry


def main():
    wanted = sys.argv[1]
    desktop = pyatspi.Registry.getDesktop(0)
    apps = [app for app in desktop if app is not None and app.name == wanted]
    json.dump([describe(app) for app in apps], sys.stdout)


if __name__ == "__main__":
    main()
