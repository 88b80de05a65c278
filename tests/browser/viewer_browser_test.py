#!/usr/bin/env python3
"""The viewer of `korvel-profile serve` in headless Chromium.

Starts the server on the bundled example (a free loopback port), opens the
printed address, zooms from the whole run to a 10 µs window with the wheel,
the keyboard and the time fields, checks that the single samples drawn there
have the durations the profile file gives them, clicks one and reads its
details, searches a kernel, asks for the groups running in a shift-dragged
range of time (checked against the file) and at a shift-clicked time, all
without a console error. Screenshots go to the artifacts folder. Exits 77 (a
skip for ctest) only when the browser cannot start.
"""
import json
import os
import re
import signal
import subprocess
import time

# First: it ends the test as skipped where Selenium is missing.
from chromium_session import console_errors, run_checks
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys


def durations_by_start(profile_path):
    """(tile, offset) -> durations of the samples starting there, from the file itself."""
    profile = json.load(open(profile_path))
    firsts = [tile["samples"][0]["start_cycle"] for tile in profile["tiles"] if tile["samples"]]
    reference = firsts[0]
    signed = [((start - reference + 2**31) % 2**32) - 2**31 for start in firsts]
    origin = (reference + min(0, min(signed))) % 2**32
    starts = {}
    for tile in profile["tiles"]:
        for sample in tile["samples"]:
            offset = (sample["start_cycle"] - origin) % 2**32
            duration = (sample["end_cycle"] - sample["start_cycle"]) % 2**32
            starts.setdefault((tile["physical_tile"], offset), []).append((duration, sample["step"]))
    return profile["clock_hz"], starts


def wait_for(driver, script, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.05)
    return None


def settled(driver):
    """Waits until the answer on screen is the one for the current view."""
    return wait_for(driver, "const v = window.korvelViewer; if (!v) return false; const s = v.state;"
                            "return s.window && s.window.from === s.view.from && s.window.to === s.view.to"
                            " && !document.getElementById('status').textContent.startsWith('loading')")


def view_width(driver):
    return driver.execute_script("const v = window.korvelViewer.state.view; return v.to - v.from;")


def run(driver, command, example, artifacts, failures):
    clock_hz, starts = durations_by_start(example)
    server = subprocess.Popen([command, "serve", example], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline().strip()
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})", line)
        if not failures.check(match is not None, f"the command prints its address ({line!r})"):
            return
        driver.get(line)
        failures.check(settled(driver) is not None, "the page draws the whole run")
        span = driver.execute_script("return window.korvelViewer.state.profile.span_cycles")
        failures.check(view_width(driver) == span, "it starts with the whole run in view")
        failures.check(int(driver.execute_script("return document.querySelectorAll('#groups tbody tr').length")) > 0,
                       "the group table of the whole run is beside it")
        driver.save_screenshot(os.path.join(artifacts, "viewer-whole-run.png"))

        canvas = driver.find_element(By.ID, "timeline")
        # Wheel: three steps in, each narrows the view.
        for step in range(3):
            before = view_width(driver)
            ActionChains(driver).scroll_from_origin(ScrollOrigin.from_element(canvas), 0, -120).perform()
            settled(driver)
            failures.check(view_width(driver) < before, f"wheel step {step + 1} zooms in ({before} -> {view_width(driver)})")
        # Keyboard: + halves the view, the right arrow moves it later.
        canvas.click()
        before = view_width(driver)
        canvas.send_keys("+")
        settled(driver)
        failures.check(abs(view_width(driver) - before / 2) <= 2, "+ halves the view")
        start = driver.execute_script("return window.korvelViewer.state.view.from")
        canvas.send_keys(Keys.ARROW_RIGHT)
        settled(driver)
        failures.check(driver.execute_script("return window.korvelViewer.state.view.from") > start,
                       "the right arrow pans later")

        # The fields: exactly 10 µs from 100 µs.
        for field, value in (("from-us", "100"), ("to-us", "110")):
            box = driver.find_element(By.ID, field)
            box.clear()
            box.send_keys(value)
        driver.find_element(By.ID, "go").click()
        settled(driver)
        width_us = view_width(driver) * 1e6 / clock_hz
        failures.check(abs(width_us - 10) < 0.01, f"a 10 µs window is in view ({width_us:.4f} µs)")
        drawn = driver.execute_script("return window.korvelViewer.state.drawn")
        failures.check(len(drawn) >= 10, f"single samples are drawn ({len(drawn)})")
        wrong = [d for d in drawn
                 if d["duration"] not in [duration for duration, _ in starts.get((d["tile"], d["offset"]), [])]]
        failures.check(not wrong, f"each drawn sample has its file's duration (wrong: {wrong[:3]})")
        pixels_per_cycle = driver.execute_script("return Number(document.getElementById('timeline').dataset.plotWidth)") \
            / view_width(driver)
        misplaced = [d for d in drawn if d["x1"] - d["x0"] > 3 and
                     abs((d["x1"] - d["x0"]) - min(d["duration"], view_width(driver)) * pixels_per_cycle) > 1
                     and d["offset"] >= driver.execute_script("return window.korvelViewer.state.view.from")
                     and d["offset"] + d["duration"] <= driver.execute_script("return window.korvelViewer.state.view.to")]
        failures.check(not misplaced, f"each drawn sample is as wide as its duration ({misplaced[:3]})")
        driver.save_screenshot(os.path.join(artifacts, "viewer-10us.png"))

        # Click the widest compute sample for its details.
        computes = [d for d in drawn if d["kind"] == "compute"] or drawn
        target = max(computes, key=lambda d: d["x1"] - d["x0"])
        top = float(canvas.get_attribute("data-top"))
        row = float(canvas.get_attribute("data-row-height"))
        x = (target["x0"] + target["x1"]) / 2
        y = top + (target["row"] + 0.5) * row
        size = canvas.size
        ActionChains(driver).move_to_element_with_offset(canvas, int(x - size["width"] / 2),
                                                         int(y - size["height"] / 2)).click().perform()
        details = wait_for(driver, "const d = document.getElementById('details');"
                                   "return d.dataset.duration ? [d.dataset.tile, d.dataset.offset, d.dataset.duration,"
                                   " d.textContent] : null")
        if failures.check(details is not None, "a click shows the sample's details"):
            tile, offset, duration, text = details
            failures.check((int(tile), int(offset), int(duration)) ==
                           (target["tile"], target["offset"], target["duration"]),
                           f"the details are the clicked sample's ({details[:3]} vs {target})")
            step = starts[(target["tile"], target["offset"])][0][1]
            failures.check(step.get("operation", "") in text and f"{duration} cycles" in text,
                           f"the details show its operation and duration ({text[:120]!r})")
        driver.save_screenshot(os.path.join(artifacts, "viewer-details.png"))

        # Search a kernel: the status counts its samples in view.
        kernel = target["kernel"] or "gemm-f16"
        box = driver.find_element(By.ID, "kernel")
        box.send_keys(kernel)
        box.send_keys(Keys.TAB)
        failures.check(wait_for(driver, f"return document.getElementById('status').textContent.includes('kernel “{kernel}”')")
                       is not None, f"searching kernel {kernel} highlights it")
        driver.save_screenshot(os.path.join(artifacts, "viewer-kernel.png"))

        # Shift-drag across the middle half of the plot: the groups of that range
        # of time, whose matched count is the file's samples overlapping it.
        left = float(canvas.get_attribute("data-left"))
        width = float(canvas.get_attribute("data-plot-width"))
        size = canvas.size
        y = top + row / 2 - size["height"] / 2
        ActionChains(driver).key_down(Keys.SHIFT) \
            .move_to_element_with_offset(canvas, int(left + width / 4 - size["width"] / 2), int(y)) \
            .click_and_hold().move_by_offset(int(width / 4), 0).move_by_offset(int(width / 4), 0).release() \
            .key_up(Keys.SHIFT).perform()
        echoed = wait_for(driver, "const t = document.getElementById('groups');"
                                  "return t.dataset.from !== undefined && t.dataset.matched !== undefined"
                                  " ? [Number(t.dataset.from), Number(t.dataset.to), Number(t.dataset.matched)] : null")
        if failures.check(echoed is not None, "shift-drag asks for the groups of a range of time"):
            low, high, matched = echoed
            view = driver.execute_script("return window.korvelViewer.state.view")
            failures.check(view["from"] < low < high < view["to"],
                           f"the range lies inside the view ({low}, {high} in {view})")
            expected = sum(1 for (_, offset), samples in starts.items() for duration, _ in samples
                           if duration > 0 and offset < high and offset + duration > low)
            failures.check(matched == expected,
                           f"the range's groups hold the samples overlapping it ({matched}, file: {expected})")
            failures.check(driver.execute_script(
                "return document.getElementById('groups-title').textContent.startsWith('Groups running within')"),
                "the table's title names the range")
        driver.save_screenshot(os.path.join(artifacts, "viewer-range.png"))

        # Shift-click a time: the groups running then, from the engine.
        ActionChains(driver).key_down(Keys.SHIFT).move_to_element_with_offset(canvas, 0, 0).click() \
            .key_up(Keys.SHIFT).perform()
        failures.check(wait_for(driver, "return document.getElementById('groups-title').textContent.startsWith('Groups running at')")
                       is not None, "shift-click asks for the groups running at that time")
        failures.check(wait_for(driver, "const t = document.getElementById('groups');"
                                        "return t.dataset.from === undefined && Number(t.dataset.matched) > 0")
                       is not None, "some samples run then")

        # Back to the whole run.
        canvas.send_keys(Keys.HOME)
        settled(driver)
        failures.check(view_width(driver) == span, "Home shows the whole run again")
        errors = console_errors(driver)
        failures.check(not errors, f"no console errors ({errors})")
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            status = server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            status = None
        failures.check(status == 0, f"the server stops cleanly on SIGTERM (status {status})")


if __name__ == "__main__":
    run_checks(lambda driver, args, failures: run(driver, args.command, args.example, args.artifacts, failures))
