"""tessaro devices: what can be captured, and the permissions."""

from __future__ import annotations

import argparse
import dataclasses
import json
import sys
from typing import Any

from .. import devices


def run(arguments: argparse.Namespace) -> int:
    listing = _listing()
    if arguments.json:
        json.dump(listing, sys.stdout, indent=2)
        print()
        return 0
    print(f"microphone access: {listing['microphone_access']}    "
          f"system and application audio: {'allowed' if listing['screen_capture_access'] else 'not allowed'}")
    _table("Microphones (--mic ID)", ["id", "name", "default"],
           [[mic["id"], mic["name"], _mark(mic["is_default"])] for mic in listing["microphones"]])
    _table("Outputs (--system OUTPUT)", ["id", "name", "default"],
           [[out["id"], out["name"], _mark(out["is_default"])] for out in listing["outputs"]],
           listing.get("outputs_error"))
    _table("Applications (--app NAME|PID)", ["pid", "name", "bundle id"],
           [[app["pid"], app["name"], app["bundle_id"]] for app in listing["applications"]],
           listing.get("applications_error"))
    return 0


def _listing() -> dict[str, Any]:
    listing: dict[str, Any] = {
        "microphone_access": devices.microphone_access().value,
        "screen_capture_access": devices.screen_capture_access(),
        "microphones": [dataclasses.asdict(mic) for mic in devices.microphones()],
    }
    for key, fetch in (("outputs", devices.outputs), ("applications", devices.applications)):
        try:
            listing[key] = [dataclasses.asdict(item) for item in fetch()]
        except RuntimeError as error:
            listing[key] = []
            listing[f"{key}_error"] = str(error)
    return listing


def _mark(flag: bool) -> str:
    return "*" if flag else ""


def _table(title: str, header: list[str], rows: list[list[Any]], error: str | None = None) -> None:
    print(f"\n{title}")
    if error:
        print(f"  unavailable: {error}")
        return
    if not rows:
        print("  none")
        return
    cells = [header] + [[str(cell) for cell in row] for row in rows]
    widths = [max(len(row[column]) for row in cells) for column in range(len(header))]
    for row in cells:
        print("  " + "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
