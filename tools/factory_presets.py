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


def replace_table(readme_text, table):
    """readme_text with its preset table (from the row equal to the table's header to the first
    line that is not a table row) replaced by table; raises ValueError when it has none."""
    lines = readme_text.splitlines(keepends=True)
    header = table.splitlines(keepends=True)[0]
    if header not in lines:
        raise ValueError("the README has no preset table")
    start = lines.index(header)
    end = start
    while end < len(lines) and lines[end].startswith("|"):
        end += 1
    return "".join(lines[:start]) + table + "".join(lines[end:])

