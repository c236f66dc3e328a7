#!/usr/bin/env python3
"""viewer_test.py TOLVANE_TILE WORK: tolvane-tile's pyramids shown in a real browser. For a
Deep Zoom pyramid in OpenSeadragon and an XYZ one in Leaflet, the page that --viewer writes,
with the viewer's script from npm (tests/tile/viewer/package.json, installed into WORK), is
served from a local HTTP server and opened in Debian's chromium; once every tile of the view is
in, a screenshot of the whole image and one at full resolution must match the image's own
pixels: at full resolution within 2 of each channel's value on average, and the whole image,
which the viewer scales, within 4 on average of a box-filtered copy of the image.

Exits with 77, which CTest counts as skipped, where chromium, node, Pillow or numpy is
missing or npm cannot install the viewers.
"""

import functools
import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
W, H = 1500, 1000
# Within these of the image's pixels, on average over the view.
ZOOM_TOLERANCE, WHOLE_TOLERANCE = 2.0, 4.0


def skip(why):
    print(f"skipped: {why}")
    sys.exit(77)


def image():
    """A 24-bit image whose every tile differs: a gradient, with blocks of 50 pixels a little
    lighter and darker, so that a tile out of place shows."""
    y, x = np.mgrid[0:H, 0:W]
    block = ((x // 50 + y // 50) % 2) * 40 - 20
    rgb = np.stack([x * 200 // W + 20 + block, y * 200 // H + 20 - block,
                    (x + y) * 100 // (W + H) + 60 + block], -1)
    return np.clip(rgb, 0, 255).astype(np.uint8)


def write_bmp(path, rgb):
    rows = rgb[::-1, :, ::-1].tobytes()  # bottom row first, B, G, R; 1500 x 3 is a whole stride
    header = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + rows)


def serve(folder):
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def screen(path, rect, view):
    """The screenshot's part that shows the image, and the image's pixels it shows."""
    shot = np.asarray(Image.open(path).convert("RGB")).astype(int)
    left, top = rect["left"], rect["top"]
    scale = rect["width"] / W
    # The screen pixels inside the image, and the image's pixels under them.
    x1, y1 = max(0, int(np.ceil(left))), max(0, int(np.ceil(top)))
    x2 = min(shot.shape[1], int(left + rect["width"]))
    y2 = min(shot.shape[0], int(top + rect["height"]))
    shown = shot[y1:y2, x1:x2]
    if abs(scale - 1) < 1e-6:
        ix, iy = int(round(x1 - left)), int(round(y1 - top))
        expected = view[iy:iy + (y2 - y1), ix:ix + (x2 - x1)].astype(int)
    else:
        scaled = Image.fromarray(view).resize((int(round(rect["width"])),
                                               int(round(rect["height"]))), Image.BOX)
        ox, oy = int(round(x1 - left)), int(round(y1 - top))
        expected = np.asarray(scaled).astype(int)[oy:oy + (y2 - y1), ox:ox + (x2 - x1)]
    h, w = min(shown.shape[0], expected.shape[0]), min(shown.shape[1], expected.shape[1])
    return shown[:h, :w], expected[:h, :w]


def main():
    tile, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for what, present in (("chromium", os.path.exists(CHROMIUM)),
                          ("node", shutil.which("node")), ("npm", shutil.which("npm")),
                          ("numpy and Pillow", np is not None and Image is not None)):
        if not present:
            skip(f"no {what}")
    os.makedirs(work, exist_ok=True)
    modules = os.path.join(work, "node_modules")
    if not os.path.isdir(os.path.join(modules, "puppeteer-core")):
        for name in ("package.json", "package-lock.json"):
            shutil.copy(os.path.join(HERE, "viewer", name), work)
        installed = subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=work,
                                   capture_output=True, text=True)
        if installed.returncode != 0:
            skip(f"npm could not install the viewers: {installed.stderr[-500:]}")
    shutil.copy(os.path.join(HERE, "viewer", "shots.mjs"), work)
    site = os.path.join(work, "site")
    shutil.rmtree(site, ignore_errors=True)
    os.makedirs(site)
    os.symlink(modules, os.path.join(site, "node_modules"))
    pixels = image()
    write_bmp(os.path.join(site, "in.bmp"), pixels)
    server = serve(site)
    base = f"http://127.0.0.1:{server.server_address[1]}"
    scripts = {"dz": "node_modules/openseadragon/build/openseadragon/openseadragon.min.js",
               "xyz": "node_modules/leaflet/dist/leaflet.js"}
    failures = []
    for layout, kind in (("dz", "osd"), ("xyz", "leaflet")):
        made = subprocess.run([tile, "--pyramid", "--layout", layout, "--viewer",
                               "--viewer-script", f"{base}/{scripts[layout]}", "-q", "in.bmp",
                               layout], cwd=site, capture_output=True, text=True)
        if made.returncode != 0:
            failures.append(f"{layout}: tolvane-tile failed: {made.stderr}")
            continue
        out = os.path.join(work, layout)
        shots = subprocess.run(["node", os.path.join(work, "shots.mjs"), f"{base}/{layout}.html",
                                kind, out, str(W), str(H), "700", "450"], cwd=work,
                               capture_output=True, text=True, timeout=240)
        if shots.returncode != 0:
            failures.append(f"{layout}: the browser failed: {shots.stderr[-2000:]}")
            continue
        placed = json.loads(shots.stdout.strip().split("\n")[-1])
        missing = [u for u in placed["failed"] if "favicon" not in u and "images/" not in u]
        if missing:
            failures.append(f"{layout}: requests failed: {missing[:5]}")
        for view, tolerance in (("whole", WHOLE_TOLERANCE), ("zoom", ZOOM_TOLERANCE)):
            shown, expected = screen(f"{out}-{view}.png", placed[view], pixels)
            if shown.size == 0:
                failures.append(f"{layout}, {view}: the image is not on the screen")
                continue
            error = np.abs(shown - expected).mean()
            print(f"{layout}, {view}: {shown.shape[1]} x {shown.shape[0]} screen pixels, "
                  f"mean difference {error:.2f} (within {tolerance})")
            if error > tolerance:
                failures.append(f"{layout}, {view}: mean difference {error:.2f}")
    server.shutdown()
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


try:
    import numpy as np
    from PIL import Image
except ImportError:
    np = Image = None

if __name__ == "__main__":
    main()
