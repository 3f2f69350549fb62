#!/usr/bin/env python3
"""Can Firefox update a controller through the page? In the test VM
(vm_firefox_page.sh sets it up), Debian's firefox-esr, headless, driven over
Marionette, updates the virtual USB-MIDI controller of the kernel's gadget
stack, with pyrlen-sim --rawmidi as its firmware, as usb_page_driver.py does
in Chromium: choose the image with "Browse", press "Update", read the boxes.

Firefox asks for MIDI access through a site-permission add-on; the test
preferences below stand in for it (dom.webmidi.gated off, the prompt
answered "allow" by midi.prompt.testing with
media.navigator.permission.disabled). What Firefox did is printed step by
step, whatever the outcome.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marionette import Marionette  # noqa: E402
from page_server import served  # noqa: E402
from usb_page_driver import NOTHING_SENT, SUCCESS, WORK, Firmware, make_image, packet_pace, packets_of  # noqa: E402

PORT = 2828
PREFS = {
    "marionette.port": PORT,
    # Web MIDI without its add-on, the permission granted without a prompt.
    "dom.webmidi.enabled": True,
    "dom.webmidi.gated": False,
    "midi.prompt.testing": True,
    "media.navigator.permission.disabled": True,
    "midi.testing": False,  # the real MIDI system, not Firefox's test ports
    # Nothing in the background that takes the emulated machine's time.
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.auto": False,
    "extensions.update.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
}
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def boxes_until_idle(ff, timeout=600):
    texts = []
    seen = ff.execute("return PyrlenPage.boxesShown;")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state = ff.wait_for(f"(PyrlenPage.boxesShown > {seen} && document.getElementById('box').open) ? 'box'"
                            " : (PyrlenPage.usable() ? 'idle' : '')", timeout=max(1, deadline - time.monotonic()))
        if state == "idle":
            return texts
        seen += 1
        texts.append(ff.execute("return document.getElementById('box-text').textContent;"))
        ff.click("#box-ok")
    raise TimeoutError(f"no end of the update within {timeout} s; boxes so far: {texts}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--web", required=True)
    parser.add_argument("--card", required=True)
    args = parser.parse_args()
    os.makedirs(WORK, exist_ok=True)
    image = make_image("image16k.bin", 16 * 1024)
    firmware = Firmware(args.sim, args.card, ["--expect", image], "firefox")
    profile = tempfile.mkdtemp(prefix="pyrlen-firefox-")
    with open(os.path.join(profile, "user.js"), "w") as f:
        for name, value in PREFS.items():
            literal = "true" if value is True else "false" if value is False else repr(value)
            f.write(f'user_pref("{name}", {literal});\n')
    log = open(os.path.join(WORK, "firefox.log"), "wb")
    env = dict(os.environ, MOZ_HEADLESS="1", HOME="/tmp")
    version = subprocess.run(["firefox-esr", "--version"], capture_output=True, text=True, env=env).stdout.strip()
    print(f"firefox: {version}", flush=True)
    started = time.monotonic()
    browser = subprocess.Popen(["firefox-esr", "--headless", "--marionette", "--no-remote", "--profile", profile,
                                "about:blank"], stdout=log, stderr=subprocess.STDOUT, env=env)
    ff = None
    try:
        ff = Marionette(PORT, timeout=600)
        ff.new_session()
        print(f"firefox: started in {time.monotonic() - started:.0f} s", flush=True)
        with served(args.web) as url:
            ff.navigate(url)
            state = ff.wait_for("document.body.dataset.state !== 'loading' && document.body.dataset.state", timeout=600)
            notice = ff.execute("return document.getElementById('notice').textContent;")
            isolated = ff.execute("return self.crossOriginIsolated;")
            check(state == "ready", f"the page comes up in Firefox: {state}, isolated {isolated}, notice {notice!r}")
            if state != "ready":
                return 1
            ff.send_file("#file", image)
            chosen = ff.execute("const f = document.getElementById('file'); return [f.files.length,"
                                " f.files.length ? f.files[0].name + ' ' + f.files[0].size : '', PyrlenPage.usable(),"
                                " document.getElementById('status').textContent];")
            print(f"firefox: the file input after Marionette's keys: {chosen}", flush=True)
            if chosen[0] and not ff.execute("return document.getElementById('path').value;"):
                # The change event of a hidden input, if Marionette did not send one.
                ff.execute("document.getElementById('file').dispatchEvent(new Event('change')); return true;")
            ff.wait_for("document.getElementById('path').value === 'image16k.bin' && PyrlenPage.usable()", timeout=120)
            for attempt in range(5):
                started = time.monotonic()
                ff.click("#update")
                texts = boxes_until_idle(ff)
                seconds = time.monotonic() - started
                notice = ff.execute("return document.getElementById('notice').hidden ? '' :"
                                    " document.getElementById('notice').textContent;")
                ports = ff.execute("return PyrlenWebMidi.granted() ? [PyrlenWebMidi.listText(0), PyrlenWebMidi.listText(1)]"
                                   " : PyrlenWebMidi.problem();")
                print(f"firefox: try {attempt + 1}: MIDI ports {ports!r}; boxes {texts}; notice {notice!r}; "
                      f"{seconds:.1f} s", flush=True)
                if texts and texts[0].startswith(NOTHING_SENT) and attempt < 4:
                    continue
                break
            check(texts == [SUCCESS], f"Firefox's update ends in the success message: {texts}")
            check(firmware.stop() == 0, "the controller got exactly the image and accepted it")
            print(f"figure: Firefox, {packets_of(image)} packets, {packet_pace(firmware.text()) * 1000:.0f} ms a "
                  f"packet as the controller saw them come, {seconds:.1f} s in all", flush=True)
    except Exception as error:  # said with the logs below, not as a bare trace
        check(False, f"the test ran to its end: {type(error).__name__}: {error}")
    finally:
        if ff:
            ff.quit()
        try:
            browser.wait(timeout=30)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
        log.close()
        shutil.rmtree(profile, ignore_errors=True)
        if firmware.process.poll() is None:
            firmware.stop()
    if failures:
        for name in ("sim-firefox.log", "firefox.log"):
            path = os.path.join(WORK, name)
            if os.path.exists(path):
                print(f"--- {name} (end)", flush=True)
                with open(path, errors="replace") as f:
                    print(f.read()[-3000:], flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
