# SPDX-License-Identifier: GPL-3.0-or-later
"""Reads presets/factory.txt: one preset a line, "name | description | settings", where settings is
a comma-separated list of "signed" or "unsigned" and ID=VALUE parameter values."""


def read_presets(path):
    presets = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = [field.strip() for field in line.split("|")]
            if len(fields) != 3:
                raise ValueError(f"{path}:{number}: expected name | description | settings")
            name, description, settings = fields
            items = [item.strip() for item in settings.split(",") if item.strip()]
            presets.append({"name": name, "description": description, "settings": items})
    return presets


def host_arguments(settings):
    """The vorlix-host options for a preset's settings."""
    args = []
    for item in settings:
        if item in ("signed", "unsigned"):
            args.append("--" + item)
        else:
            args += ["--set", item]
    return args


def markdown_table(presets):
    """The README's table of the presets: name, description and settings."""
    rows = ["| Preset | Sound | Settings |", "|---|---|---|"]
    for p in presets:
        settings = ", ".join(f"`{item}`" for item in p["settings"])
        rows.append(f"| {p['name']} | {p['description']} | {settings} |")
    return "\n".join(rows) + "\n"


def replace_table(readme_text, table):
    """readme_text with its preset table (from the header row to the first line that is not a
    table row) replaced by table; raises ValueError when it has none."""
    lines = readme_text.splitlines(keepends=True)
    header = table.splitlines(keepends=True)[0]
    if header not in lines:
        raise ValueError("the README has no preset table")
    start = lines.index(header)
    end = start
    while end < len(lines) and lines[end].startswith("|"):
        end += 1
    return "".join(lines[:start]) + table + "".join(lines[end:])


if __name__ == "__main__":
    # factory_presets.py LIST README [--check]: writes the README's preset table from LIST, or
    # with --check only reports whether it is up to date.
    import sys

    list_path, readme_path = sys.argv[1], sys.argv[2]
    with open(readme_path, encoding="utf-8") as f:
        text = f.read()
    updated = replace_table(text, markdown_table(read_presets(list_path)))
    if "--check" in sys.argv[3:]:
        if updated != text:
            sys.exit(f"factory_presets: the preset table in {readme_path} differs from {list_path}")
    elif updated != text:
        with open(readme_path, "w", encoding="utf-8") as f:
            f.write(updated)
