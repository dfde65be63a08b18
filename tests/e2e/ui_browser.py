"""Drives the status page in headless Chromium and prints what a person sees.

Run inside a node's namespaces (the page and the daemon are on that node's
loopback, which the test process cannot reach):

    python3 ui_browser.py <page url> <admin token> <screenshot path> [<node count>]

Prints one JSON object on standard output; the test asserts on it. Selenium's
driver talks to chromedriver over this namespace's loopback only.
"""

from __future__ import annotations

import json
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, TimeoutException
from selenium.webdriver.chrome.service import Service as ChromeService
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WAIT = 20


def browser(profile: str) -> webdriver.Chrome:
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    # As root Chromium refuses its sandbox; the page is our own.
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,1000", f"--user-data-dir={profile}", "--no-first-run",
                "--disable-extensions", "--disable-background-networking", "--disable-sync",
                "--disable-component-update", "--metrics-recording-only", "--no-default-browser-check"):
        options.add_argument(arg)
    # An alert must stay open so that it can be seen, not be dismissed.
    options.set_capability("unhandledPromptBehavior", "ignore")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = ChromeService(executable_path="/usr/bin/chromedriver")
    return webdriver.Chrome(options=options, service=service)


def alert_text(driver) -> str | None:
    try:
        return driver.switch_to.alert.text
    except NoAlertPresentException:
        return None


def visible(driver, element_id: str) -> bool:
    return driver.find_element(By.ID, element_id).is_displayed()


def main() -> None:
    url, token, screenshot = sys.argv[1], sys.argv[2], sys.argv[3]
    want_nodes = sys.argv[4] if len(sys.argv) > 4 else "3"
    out: dict = {}
    with tempfile.TemporaryDirectory(prefix="meshkeep-ui-") as profile:
        driver = browser(profile)
        try:
            wait = WebDriverWait(driver, WAIT)
            driver.get(url)
            # ---- no token yet: the data request fails and the page says so ----
            wait.until(lambda d: visible(d, "token-form") and visible(d, "message"))
            out["before_token"] = {
                "message": driver.find_element(By.ID, "message").text,
                "content_shown": visible(driver, "content"),
                "session_token": driver.execute_script("return sessionStorage.length"),
            }
            # ---- a wrong token is refused the same way ----
            driver.find_element(By.ID, "token-input").send_keys("0" * 64)
            driver.find_element(By.ID, "token-submit").click()
            wait.until(lambda d: "invalid admin token" in d.find_element(By.ID, "message").text)
            out["wrong_token_message"] = driver.find_element(By.ID, "message").text
            # ---- the right one: the graph is drawn ----
            driver.find_element(By.ID, "token-input").send_keys(token)
            driver.find_element(By.ID, "token-submit").click()
            wait.until(lambda d: d.find_element(By.ID, "graph").get_attribute("data-nodes") == want_nodes
                       and visible(d, "content"))
            # Reachability settles with gossip: wait for one more refresh
            # after the first drawing so the picture is a current one.
            first = driver.find_element(By.ID, "graph").get_attribute("data-drawn-ms")
            try:
                WebDriverWait(driver, 10).until(
                    lambda d: d.find_element(By.ID, "graph").get_attribute("data-drawn-ms") != first)
            except TimeoutException:
                pass
            graph = driver.find_element(By.ID, "graph")
            out["graph"] = {
                "node_shapes": len(graph.find_elements(By.CSS_SELECTOR, "circle.node-shape")),
                "relay_node_shapes": len(graph.find_elements(By.CSS_SELECTOR, "circle.node-shape.relay")),
                "direct_edges": len(graph.find_elements(By.CSS_SELECTOR, "line.edge.direct")),
                "relay_paths": [[int(e.get_attribute("data-a")), int(e.get_attribute("data-b"))]
                                for e in graph.find_elements(By.CSS_SELECTOR, "line.edge.relay-path")],
                "relay_path_dashes": [driver.execute_script(
                    "return getComputedStyle(arguments[0]).strokeDasharray", e)
                    for e in graph.find_elements(By.CSS_SELECTOR, "line.edge.relay-path")],
                "client_shapes": len(graph.find_elements(By.CSS_SELECTOR, "rect.client-shape")),
                "labels": [e.text for e in graph.find_elements(By.CSS_SELECTOR, "text.node-label")],
                "subnet_labels": [e.text for e in graph.find_elements(By.CSS_SELECTOR, "text.subnet-label")],
                "node_ids": [e.get_attribute("data-id") for e in graph.find_elements(By.CSS_SELECTOR, "g.node")],
                "node_classes": {e.get_attribute("data-id"): e.find_element(By.TAG_NAME, "circle").get_attribute("class")
                                 for e in graph.find_elements(By.CSS_SELECTOR, "g.node")},
            }
            rows = driver.find_elements(By.CSS_SELECTOR, "#nodes-table tbody tr")
            out["node_rows"] = [[td.text for td in r.find_elements(By.TAG_NAME, "td")] for r in rows]
            out["client_rows"] = [[td.text for td in r.find_elements(By.TAG_NAME, "td")]
                                  for r in driver.find_elements(By.CSS_SELECTOR, "#clients-table tbody tr")]
            out["token_rows"] = [[td.text for td in r.find_elements(By.TAG_NAME, "td")]
                                 for r in driver.find_elements(By.CSS_SELECTOR, "#tokens-table tbody tr")]
            out["cluster"] = driver.find_element(By.ID, "cluster").text
            # ---- selecting a node shows its record and its peers ----
            target = sys.argv[5] if len(sys.argv) > 5 else ""
            if target:
                graph.find_element(By.CSS_SELECTOR, f'g.node[data-id="{target}"] circle').click()
                wait.until(lambda d: target in d.find_element(By.ID, "record").text)
                out["record"] = driver.find_element(By.ID, "record").text
                out["peer_ids"] = [e.get_attribute("data-id")
                                   for e in graph.find_elements(By.CSS_SELECTOR, "g.node.peer")]
            # ---- markup from the state stays text ----
            out["img_elements"] = len(driver.find_elements(By.TAG_NAME, "img"))
            out["alert"] = alert_text(driver)
            out["body_text"] = driver.find_element(By.TAG_NAME, "body").text
            out["session_token_kept"] = driver.execute_script(
                "return sessionStorage.getItem('meshkeep-admin-token') === arguments[0]", token)
            out["console"] = [entry.get("message", "") for entry in driver.get_log("browser")]
            driver.save_screenshot(screenshot)
        finally:
            driver.quit()
    print(json.dumps(out))


if __name__ == "__main__":
    start = time.monotonic()
    main()
    print(f"browser run took {time.monotonic() - start:.1f}s", file=sys.stderr)
