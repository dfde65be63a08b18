#!/usr/bin/env python3
"""Time until the status page's graph is drawn in headless Chromium, at 50
and 300 nodes, and the size of the data answer.

The answers are the daemon's own: ui_summary_bench --write runs the real
handler on a generated cluster and saves them. A small server on 127.0.0.1
then serves the page's files (src/api/ui, the bytes the executable embeds)
and the saved answer at the page's data path, so the browser does exactly
what it does against a node, minus the network. Each run is a fresh page
load; the figure is from navigation start to the first frame painted after
the graph was built (data-painted-ms), and to the end of the drawing code
(data-drawn-ms).

    bench/ui_bench.py [build dir, default build] [repetitions, default 5] [sizes..., default 50 300]

With MESHKEEP_UI_BENCH_SHOTS set to a folder, the last page of each size is
saved there as ui-<nodes>.png (to judge the layout by eye).
"""

from __future__ import annotations

import http.server
import os
import statistics
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as ChromeService
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ROOT = Path(__file__).resolve().parent.parent
ASSETS = {"/ui/": ("index.html", "text/html; charset=utf-8"),
          "/ui/app.js": ("app.js", "text/javascript; charset=utf-8"),
          "/ui/app.css": ("app.css", "text/css; charset=utf-8")}
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")


def serve(summary: dict[str, bytes]) -> tuple[http.server.ThreadingHTTPServer, int]:
    current = {"size": ""}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 (the library's name)
            if self.path in ASSETS:
                name, kind = ASSETS[self.path]
                body = (ROOT / "src/api/ui" / name).read_bytes()
            elif self.path == "/api/v1/ui/summary":
                body, kind = summary[current["size"]], "application/json"
            else:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Content-Security-Policy", CSP)
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.current = current
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]


def main() -> None:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    sizes = [int(s) for s in sys.argv[3:]] or [50, 300]
    with tempfile.TemporaryDirectory(prefix="meshkeep-ui-bench-") as tmp:
        out = subprocess.run([str(build / "bench/ui_summary_bench"), "--write", tmp, "3", *map(str, sizes)],
                             check=True, capture_output=True, text=True).stdout
        print(out, end="")
        summary = {str(n): Path(tmp, f"summary-{n}.json").read_bytes() for n in sizes}
        server, port = serve(summary)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1400,1000", f"--user-data-dir={tmp}/profile", "--no-first-run",
                    "--disable-extensions", "--disable-background-networking", "--disable-sync"):
            options.add_argument(arg)
        driver = webdriver.Chrome(options=options,
                                  service=ChromeService(executable_path="/usr/bin/chromedriver"))
        try:
            for n in sizes:
                server.current["size"] = str(n)
                drawn, painted = [], []
                for _ in range(reps + 1):  # the first load warms the cache: not counted
                    driver.get(f"http://127.0.0.1:{port}/ui/")
                    WebDriverWait(driver, 60).until(
                        lambda d: d.find_element(By.ID, "graph").get_attribute("data-painted-ms"))
                    g = driver.find_element(By.ID, "graph")
                    assert g.get_attribute("data-nodes") == str(n)
                    drawn.append(int(g.get_attribute("data-drawn-ms")))
                    painted.append(int(g.get_attribute("data-painted-ms")))
                drawn, painted = drawn[1:], painted[1:]
                shots = os.environ.get("MESHKEEP_UI_BENCH_SHOTS")
                if shots:
                    driver.save_screenshot(str(Path(shots, f"ui-{n}.png")))
                print(f"{n:5d} nodes  answer {len(summary[str(n)]):7d} bytes  drawn median {statistics.median(drawn):6.0f} ms"
                      f" (max {max(drawn)})  painted median {statistics.median(painted):6.0f} ms (max {max(painted)})")
        finally:
            driver.quit()
            server.shutdown()


if __name__ == "__main__":
    main()
