"""What both browser tests share: headless Chromium under Selenium, the skip
(exit 77, which ctest counts as skipped) when the browser cannot start, the
list of failed checks and the page's console errors.

The tests run as scripts, so this module is found beside them."""
import shutil
import sys

SKIP = 77


def skip(message):
    print(f"SKIPPED: {message}", flush=True)
    sys.exit(SKIP)


try:
    from selenium import webdriver
except ImportError as error:
    skip(f"python3-selenium is not installed ({error}); scripts/install-deps.sh installs it")


def start_browser():
    """Headless Chromium, 1400 x 900 CSS pixels at scale 1, keeping the console log."""
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        skip("chromium and chromium-driver are not installed; scripts/install-deps.sh installs them")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,900", "--force-device-scale-factor=1"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        service = webdriver.ChromeService(executable_path=driver_path) if hasattr(webdriver, "ChromeService") \
            else webdriver.chrome.service.Service(executable_path=driver_path)
        return webdriver.Chrome(service=service, options=options)
    except Exception as error:  # the browser itself did not start
        skip(f"headless Chromium could not start: {error}")


class Failures:
    """Prints each check as it is made and keeps the messages of those that failed."""

    def __init__(self):
        self.messages = []

    def check(self, condition, message):
        print(("ok    " if condition else "FAIL  ") + message, flush=True)
        if not condition:
            self.messages.append(message)
        return condition


def console_errors(driver):
    return [entry for entry in driver.get_log("browser") if entry.get("level") == "SEVERE"]


def run_checks(checks):
    """A browser test's main: parses --command (the korvel-profile binary),
    --example (the bundled example profile) and --artifacts (where pages and
    screenshots are kept), runs checks(driver, args, failures) in a fresh
    browser and exits 1 when a check failed or the checks raised."""
    import argparse
    import os
    import traceback
    parser = argparse.ArgumentParser()
    parser.add_argument("--command", required=True, help="the korvel-profile binary")
    parser.add_argument("--example", required=True, help="the bundled example profile")
    parser.add_argument("--artifacts", required=True, help="where pages and screenshots are kept")
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    driver = start_browser()
    failures = Failures()
    try:
        checks(driver, args, failures)
    except Exception:
        traceback.print_exc()
        failures.messages.append("an exception ended the test")
    finally:
        driver.quit()
    print(f"screenshots in {args.artifacts}", flush=True)
    if failures.messages:
        print(f"{len(failures.messages)} check(s) failed", flush=True)
        sys.exit(1)
