#!/usr/bin/env python3
"""The HTML report in a real browser: headless Chromium driven by Selenium.

Writes a small profile whose timeline is known, makes its report with
korvel-profile, and checks that the page loads without console errors, that
the timeline canvas has the expected colours at known places, that a hover
shows the expected tooltip, that a dragged range zooms in and that a column
sorts. Screenshots are kept in the artifacts folder. The bundled example's
report is loaded too. Exits 77 (a skip for ctest) only when the browser
cannot start.
"""
import json
import os
import subprocess

# First: it ends the test as skipped where Selenium is missing.
from chromium_session import console_errors, run_checks
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

KIND = {"nothing": 0xF2E6C8, "exchange": 0x4E79A7, "compute": 0x59A14F, "synchronization": 0xE15759,
        "idle": 0xBAB0AC}
FIRST_KERNEL = 0x59A14F


def sample(kind, start, end, kernel="", operation=""):
    return {"start_cycle": start, "end_cycle": end,
            "step": {"kind": kind, "kernel": kernel, "operation": operation}}


def fixture_profile():
    """Tile 0 computes for 500 cycles then exchanges for 500; tile 1
    synchronizes throughout; tile 2 idles for 250 and then has nothing. The
    kernel's name would break a page that did not escape it."""
    hostile = "<img src=x onerror=alert(1)>"
    return {"version": 1, "clock_hz": 1000000000, "tiles": [
        {"physical_tile": 0, "samples": [sample("compute", 0, 500, hostile, "</script><b>op"),
                                         sample("exchange", 500, 1000)]},
        {"physical_tile": 1, "samples": [sample("synchronization", 0, 1000)]},
        {"physical_tile": 2, "samples": [sample("idle", 0, 250)]},
    ]}, hostile


def load(driver, path):
    driver.get("file://" + os.path.abspath(path))
    driver.implicitly_wait(0)
    for _ in range(100):
        if driver.execute_script("return document.body && document.body.dataset.ready === 'true'"):
            return True
        driver.execute_script("return new Promise(r => setTimeout(r, 50))")
    return False


def canvas_colour(driver, x, y):
    """The colour of the canvas at CSS pixel (x, y), as 0xRRGGBB."""
    r, g, b = driver.execute_script(
        "const c = document.getElementById('timeline'); const ratio = c.width / c.clientWidth;"
        "const d = c.getContext('2d').getImageData(Math.floor(arguments[0] * ratio), Math.floor(arguments[1] * ratio), 1, 1).data;"
        "return [d[0], d[1], d[2]];", x, y)
    return r << 16 | g << 8 | b


def hover(driver, element, x, y):
    """Moves the pointer to (x, y) from the element's top left corner."""
    width, height = element.size["width"], element.size["height"]
    ActionChains(driver).move_to_element_with_offset(element, int(x - width / 2), int(y - height / 2)).perform()


def check_fixture(driver, command, artifacts, failures):
    profile, hostile = fixture_profile()
    profile_path = os.path.join(artifacts, "report-fixture.json")
    page = os.path.join(artifacts, "report-fixture.html")
    with open(profile_path, "w") as out:
        json.dump(profile, out)
    subprocess.run([command, "report", profile_path, "-o", page], check=True)
    text = open(page, encoding="utf-8").read()
    failures.check(hostile not in text and "</script><b>" not in text, "profile texts are escaped in the page")
    failures.check("http://" not in text.replace("http://www.w3.org/2000/svg", "") and "https://" not in text,
                   "the page refers to nothing outside itself")

    failures.check(load(driver, page), "the page finished drawing")
    errors = console_errors(driver)
    failures.check(not errors, f"no console errors ({errors})")
    failures.check(not driver.execute_script("return document.querySelector('img') !== null"),
                   "no element was injected from the profile")

    canvas = driver.find_element(By.ID, "timeline")
    left = float(canvas.get_attribute("data-left"))
    top = float(canvas.get_attribute("data-top"))
    row = float(canvas.get_attribute("data-row-height"))
    width = float(canvas.get_attribute("data-plot-width"))

    def at(fraction, tile_row):
        return left + fraction * width, top + (tile_row + 0.5) * row

    expected = [(0.10, 0, "compute"), (0.45, 0, "compute"), (0.55, 0, "exchange"), (0.95, 0, "exchange"),
                (0.05, 1, "synchronization"), (0.95, 1, "synchronization"), (0.20, 2, "idle"),
                (0.30, 2, "nothing"), (0.90, 2, "nothing")]
    for fraction, tile_row, kind in expected:
        x, y = at(fraction, tile_row)
        colour = canvas_colour(driver, x, y)
        failures.check(colour == KIND[kind], f"tile {tile_row} at {fraction:.0%} is {kind} (got #{colour:06x})")

    x, y = at(0.30, 1)
    hover(driver, canvas, x, y)
    tooltip = driver.find_element(By.ID, "tooltip")
    failures.check(tooltip.is_displayed() and tooltip.text == "tile 1 \u00b7 0.0003 ms \u00b7 synchronization",
                   f"hover over tile 1 names it (got {tooltip.text!r})")
    x, y = at(0.20, 0)
    hover(driver, canvas, x, y)
    failures.check(tooltip.text == f"tile 0 \u00b7 0.0002 ms \u00b7 compute \u00b7 {hostile}",
                   f"hover over tile 0 names kind and kernel as text (got {tooltip.text!r})")

    # Colour by kernel: the only kernel gets the first kernel colour.
    driver.execute_script("const s = document.getElementById('colour-by'); s.value = 'kernel';"
                          "s.dispatchEvent(new Event('change'));")
    x, y = at(0.10, 0)
    failures.check(canvas_colour(driver, x, y) == FIRST_KERNEL, "colour by kernel")
    driver.execute_script("const s = document.getElementById('colour-by'); s.value = 'kind';"
                          "s.dispatchEvent(new Event('change'));")

    # Drag from 40% to 60%: the compute/exchange boundary moves to the middle.
    start_x, y = at(0.40, 0)
    end_x, _ = at(0.60, 0)
    size = canvas.size
    ActionChains(driver).move_to_element_with_offset(canvas, int(start_x - size["width"] / 2), int(y - size["height"] / 2)) \
        .click_and_hold().move_by_offset(int(end_x - start_x), 0).release().perform()
    for fraction, kind in ((0.45, "compute"), (0.55, "exchange")):
        x, y = at(fraction, 0)
        failures.check(canvas_colour(driver, x, y) == KIND[kind], f"zoomed: {fraction:.0%} of tile 0 is {kind}")
    x, y = at(0.45, 2)
    failures.check(canvas_colour(driver, x, y) == KIND["nothing"], "zoomed: tile 2 has nothing there")
    driver.save_screenshot(os.path.join(artifacts, "report-fixture-zoomed.png"))
    driver.execute_script("document.getElementById('reset-zoom').click()")
    x, y = at(0.20, 2)
    failures.check(canvas_colour(driver, x, y) == KIND["idle"], "reset zoom shows the whole profile again")
    failures.check(not console_errors(driver), "no console errors after interaction")
    driver.save_screenshot(os.path.join(artifacts, "report-fixture.png"))


def check_example(driver, command, example, artifacts, failures):
    page = os.path.join(artifacts, "report-example.html")
    subprocess.run([command, "report", example, "-o", page], check=True)
    failures.check(load(driver, page), "the example's page finished drawing")
    failures.check(not console_errors(driver), "no console errors on the example")

    # Sorting by samples: ascending on the first click, descending on the second.
    def column(index):
        return [float(cell.get_attribute("data-v")) for cell in
                driver.find_elements(By.CSS_SELECTOR, f"#groups tbody td:nth-child({index})")]
    header = driver.find_elements(By.CSS_SELECTOR, "#groups thead th")[1]
    header.click()
    values = column(2)
    failures.check(len(values) > 5 and values == sorted(values), "samples sort ascending on the first click")
    header.click()
    values = column(2)
    failures.check(values == sorted(values, reverse=True), "and descending on the second")
    names = driver.find_elements(By.CSS_SELECTOR, "#groups thead th")[0]
    names.click()
    texts = [cell.text for cell in driver.find_elements(By.CSS_SELECTOR, "#groups tbody td:nth-child(1)")]
    failures.check(texts == sorted(texts), "kernel names sort as texts")
    failures.check(len(driver.find_elements(By.CSS_SELECTOR, ".histograms svg")) > 5, "histograms are drawn")
    failures.check(len(driver.find_elements(By.CSS_SELECTOR, "#calibration tbody tr")) > 5,
                   "calibration measurements are listed")
    driver.save_screenshot(os.path.join(artifacts, "report-example.png"))
    driver.execute_script("document.querySelector('.histograms').scrollIntoView()")
    driver.save_screenshot(os.path.join(artifacts, "report-example-histograms.png"))


def check(driver, args, failures):
    check_fixture(driver, args.command, args.artifacts, failures)
    check_example(driver, args.command, args.example, args.artifacts, failures)


if __name__ == "__main__":
    run_checks(check)
