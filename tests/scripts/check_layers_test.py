#!/usr/bin/env python3
"""scripts/check-layers on this tree (it must pass) and on small trees of one include each."""

import os
import subprocess
import sys
import tempfile

CHECK, SOURCE = sys.argv[1], sys.argv[2]

# (the including file, the included file, whether the check lets it through)
CASES = [
    ('zv-core/a.cpp', 'zv-core/b.h', True),
    ('zv-core/a.cpp', 'platform/clock.h', False),
    ('zv-media/a.cpp', 'platform/clock.h', True),
    ('zv-media/a.cpp', 'zv-desktop/service.h', False),
    ('zv-desktop/a.cpp', 'zv-media/gif_encoder.h', True),
    ('zv-ocr/a.cpp', 'zv-qr/reader.h', False),
    ('zv-history/a.cpp', 'zv-encode/pdf.h', True),
    ('zv-encode/a.cpp', 'zv-history/db.h', False),
    ('shell/a.cpp', 'app/state.h', False),
    ('zv-qr/a.cpp', 'tests/support/xvfb.h', False),
    ('platform/clock.cpp', 'platform/x11/connection.h', False),
    ('platform/linux/a.cpp', 'platform/sim/desktop.h', False),
    ('platform/no_display_backend.cpp', 'platform/sim/desktop.h', True),
    ('platform/wayland/a.cpp', 'platform/x11/clipboard.h', True),
    ('platform/x11/a.cpp', 'platform/wayland/portal.h', False),
    ('platform/x11/a.cpp', 'platform/desktop_backend.h', False),
    ('platform/desktop_backend.cpp', 'platform/wayland/portal.h', True),
    ('app/state.h', 'app/ocr/ocr_result.h', False),
    ('app/state.h', 'app/services.h', True),
    ('app/services.h', 'app/wiring.h', False),
    ('app/wiring.cpp', 'app/ocr/ocr.h', True),
    ('app/tray.cpp', 'app/capture/interval.h', True),
    ('app/capture/interval.cpp', 'app/tray.h', False),
    ('app/capture/a.cpp', 'app/state.h', True),
    ('app/capture/a.cpp', 'app/capture/b.h', True),
    ('app/capture/a.cpp', 'app/history/history.h', False),
    ('app/capture/pipeline/a.cpp', 'app/capture/b.h', False),
    ('app/capture/a.cpp', 'zv-desktop/service.h', True),
    ('app/capture/a.cpp', 'tests/support/xvfb.h', False),
]


def run(root, allowed=None):
    args = [sys.executable, CHECK, '--root', root]
    if allowed is not None:
        args += ['--allowed', allowed]
    return subprocess.run(args, capture_output=True, text=True)


def tree(root, src, target):
    path = os.path.join(root, src)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(f'#pragma once\n#include <vector>\n#include "{target}"\n  #  include "zv-core/x.h"\n')


failures = []
real = run(SOURCE)
if real.returncode != 0:
    failures.append(f'this tree: {real.stderr.strip()}')

for src, target, passes in CASES:
    with tempfile.TemporaryDirectory() as root:
        tree(root, src, target)
        got = run(root, os.path.join(root, 'none'))
        if (got.returncode == 0) != passes:
            failures.append(f'{src} -> {target}: expected {"pass" if passes else "fail"}, '
                            f'got rc {got.returncode} {got.stderr.strip()}')
        elif not passes and f'{src} -> {target}' not in got.stderr:
            failures.append(f'{src} -> {target}: the failure does not name the include')

# A back-edge on the allowed list passes; one that is gone is named so that it can be taken out.
with tempfile.TemporaryDirectory() as root:
    tree(root, 'app/state.h', 'app/ocr/ocr_result.h')
    listed = os.path.join(root, 'allowed')
    with open(listed, 'w') as f:
        f.write('# comment\napp/state.h -> app/ocr/ocr_result.h\napp/scheme.h -> app/history/a.h\n')
    got = run(root, listed)
    if got.returncode != 0:
        failures.append(f'a listed back-edge fails: {got.stderr.strip()}')
    if 'app/scheme.h -> app/history/a.h' not in got.stdout:
        failures.append('a listed back-edge that is gone is not named')
    tree(root, 'app/runtime.h', 'app/desktop_integration/clean.h')
    if run(root, listed).returncode == 0:
        failures.append('a back-edge beside the listed ones passes')

for f in failures:
    print(f)
print(f'{len(CASES) + 3} cases, {len(failures)} failed')
sys.exit(1 if failures else 0)
