#!/usr/bin/env python3
"""The floors of src/ and the include lines that go up them.

The application's sources are laid in floors, lowest first (FLOORS below):
a file may include files of its own floor and of the floors below it. An
include line from a lower floor to a higher one is a back include; this tool
lists them (docs/architecture.md shows the floors).

    tools/include_layers.py            # the count, then the back includes by folder pair
    tools/include_layers.py --lines    # every back include line
    tools/include_layers.py --into commands   # include lines from outside src/commands/ into it
    tools/include_layers.py --check    # fails on a back include that KEPT does not hold (CI runs it)

A file belongs to the floor of its longest matching folder (or file) below
src/. Tests (src/tests) and fuzz targets stand above every floor and are
not read. Include lines are resolved as the compiler does for quotes: beside
the file first, then from src/; those that lead outside src/ (platform/,
sorvi_text/, the engine) are not counted here, since those libraries sit
below the whole of src/.
"""
import argparse
import collections
import os
import re
import sys

# Lowest first. Each floor: (name, folders or files below src/).
FLOORS = [
    ("ground", ["utils", "json", "logging", "app_identity.h", "version.h", "version.cpp", "handled_signals.h"]),
    ("command_frame", ["command_frame"]),
    ("settings", ["settings", "sorvi/settings"]),
    ("system", ["portable", "user_errors", "system_languages", "chinese_script", "apple_intelligence", "sysaudio",
                "sherpa", "taleverk", "engine_supervisor", "context", "autostart", "app_facts", "sorvi/net",
                "llm_client"]),
    ("input_audio", ["input", "clipboard", "paste_tx", "recorder", "audio_toolkit", "audio_feedback", "recordings",
                     "transcription_coordinator"]),
    ("product_facts", ["sorvi/models", "sorvi/app_context", "sorvi/text_settings", "sorvi/privacy_settings"]),
    ("headless", ["cli"]),
    ("managers", ["managers", "catalog", "sorvi/stats"]),
    ("sorvi", ["sorvi"]),
    ("road", ["shortcut", "secure_input", "sorvi/fn_key", "sorvi/snarvei_vakt", "sorvi/speedtest", "app_hooks",
              "actions"]),
    ("desktop", ["overlay", "tray", "tray_i18n", "app_menu", "notices", "main_window.h", "main_window.cpp",
                 "signal_handle.h", "signal_handle.cpp"]),
    ("app", ["app", "setup"]),
    ("top", ["commands", "lib.h", "lib.cpp", "app_main.h", "app_main.cpp", "main.cpp", "launcher.cpp"]),
]

# The back includes that stay, by including file and included file, each with
# why. --check fails on any other, and on an entry here that no longer has
# its include line (take it off).
KEPT = {
    ("cli/headless.h", "managers/model/model_info.h"):
        "the headless job lists the models the model manager knows (its ModelInfo rows)",
    ("cli/headless.h", "managers/transcription/transcription_manager.h"):
        "the headless job runs on the transcription manager the start-up built",
    ("cli/list_models.h", "managers/model/model_info.h"):
        "--list-models prints the model manager's ModelInfo rows",
    ("cli/headless.cpp", "setup/app_setup.h"):
        "a panic in the headless job is told with the start-up's panic_message",
    ("managers/history/manager.cpp", "sorvi/mote/privat.h"):
        "the history's database gets the owner-only mode the meetings' private files get, warned on alike",
    ("managers/history/startup.cpp", "sorvi/mote/privat.h"):
        "the recordings folder gets the owner-only mode the meetings' private files get, warned on alike",
    ("managers/history/recover_takes.cpp", "sorvi/mote/spor.h"):
        "a take killed while recording is repaired and read with the meetings' WAV track reader",
    ("managers/history/commands.cpp", "sorvi/konto/owner_files.h"):
        "signing out removes the account owner's rows and recordings through the account's owner files",
    ("managers/transcription/types.h", "sorvi/polish/hearing.h"):
        "the second hearing answers the polish step with its HearingResult",
    ("managers/transcription/hearing/hearing.h", "sorvi/polish/hearing.h"):
        "the hearing worker sends the polish step's HearingResult",
    ("recordings/take_spool.cpp", "sorvi/mote/opptak.h"):
        "the take spool writes its WAV file with the meetings' WAV writer",
    ("input/ports.h", "managers/transcription/accelerators.h"):
        "the compute-device port names the transcription manager's accelerator list",
    ("sorvi/settings/sorvi_settings.h", "sorvi/text_settings/text_settings.h"):
        "the product's settings store the text style",
    ("sorvi/settings/describe.h", "sorvi/text_settings/text_settings.h"):
        "the product's settings describe the text style's types to the page",
}

SKIP = ("tests", "fuzz")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def floor_of(rel, table):
    best = None
    for prefix, index in table.items():
        if rel == prefix or rel.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best):
                best = prefix
    return None if best is None else table[best]


def group_of(rel):
    parts = rel.split("/")
    return "/".join(parts[:2]) if parts[0] == "sorvi" and len(parts) > 2 else parts[0]


def include_lines(src):
    """(including file, line number, included file), paths below src/."""
    for folder, dirs, files in os.walk(src):
        rel_folder = os.path.relpath(folder, src)
        if rel_folder.split(os.sep)[0] in SKIP:
            dirs[:] = []
            continue
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    for candidate in (os.path.join(folder, m.group(1)), os.path.join(src, m.group(1))):
                        candidate = os.path.normpath(candidate)
                        if os.path.isfile(candidate):
                            if candidate.startswith(src + os.sep):
                                yield os.path.relpath(path, src), number, os.path.relpath(candidate, src)
                            break


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--src", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    parser.add_argument("--lines", action="store_true", help="list every back include line")
    parser.add_argument("--into", metavar="FOLDER", help="count the include lines into FOLDER from outside it")
    parser.add_argument("--check", action="store_true", help="fail on a back include not in KEPT, or a KEPT one gone")
    args = parser.parse_args()
    src = os.path.normpath(args.src)

    table = {prefix: i for i, (_, prefixes) in enumerate(FLOORS) for prefix in prefixes}
    lines = list(include_lines(src))

    if args.into:
        into = [l for l in lines if l[2].startswith(args.into + "/") and not l[0].startswith(args.into + "/")]
        for f, n, t in into:
            print(f"{f}:{n}: {t}")
        print(f"{len(into)} include lines into {args.into}/ from outside it")
        return 0

    unplaced = sorted({f for f, _, t in lines if floor_of(f, table) is None} |
                      {t for _, _, t in lines if floor_of(t, table) is None})
    if unplaced:
        print("files on no floor:", *unplaced, sep="\n  ")
        return 1

    back = [(f, n, t) for f, n, t in lines if floor_of(f, table) < floor_of(t, table)]
    if args.check:
        new = [(f, n, t) for f, n, t in back if (f, t) not in KEPT]
        gone = sorted(set(KEPT) - {(f, t) for f, _, t in back})
        for f, n, t in new:
            print(f"src/{f}:{n}: includes {t}, a floor up ({FLOORS[floor_of(f, table)][0]} -> "
                  f"{FLOORS[floor_of(t, table)][0]}): move the code to the floor where both belong, "
                  "or list the line in KEPT (tools/include_layers.py) with why it stays")
        for f, t in gone:
            print(f"src/{f} no longer includes {t}: take it off KEPT in tools/include_layers.py")
        print(f"floors: {len(back)} back include lines in src/, {len(new)} new, {len(gone)} gone from KEPT")
        return 1 if new or gone else 0
    if args.lines:
        for f, n, t in back:
            print(f"{f}:{n}: {t}  ({FLOORS[floor_of(f, table)][0]} -> {FLOORS[floor_of(t, table)][0]})")
    else:
        pairs = collections.Counter((group_of(f), group_of(t)) for f, _, t in back)
        for (a, b), count in sorted(pairs.items()):
            print(f"{count:3}  {a} -> {b}")
    print(f"{len(back)} back include lines in src/ ({len(lines)} include lines within src/)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
