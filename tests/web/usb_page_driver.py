#!/usr/bin/env python3
"""The page updates a USB-MIDI controller in the test VM (vm_usb_page.sh sets
the machine up). Cases, with one browser:

1. the image goes to the controller intact and the success message is shown;
2. the same with the page hidden behind a second tab from the click on;
3. the controller is unplugged mid-update: "Send packet error!" then
   "Update failed!", never a success.

Before the browser starts, pyrlen-flash updates the same controller, for the
time per packet beside the browser's. Under emulation Chromium's MIDI round
trip (60-370 ms) can miss the probe's 100 ms or the write request's 50 ms
window, so an update that ends in "No device found!" or "Write request
error!" (nothing was sent) is tried again, up to five tries in all; never one
that sent a packet.
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Chromium  # noqa: E402
from page_server import served  # noqa: E402

SUCCESS = "Update successful! Please power cycle your Pyrlen to complete the update process."
NOTHING_SENT = ("No device found!", "Write request error!")
PACKET_BYTES = 512
WORK = "/tmp/web-usb"
failures = []


def IDLE_WITH(name):
    """The file is loaded and the page takes clicks again."""
    return f"document.getElementById('path').value === '{name}' && PyrlenPage.usable()"


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


class Firmware:
    """pyrlen-sim on the gadget's raw MIDI device."""

    def __init__(self, sim, card, args, name):
        self.log_path = os.path.join(WORK, f"sim-{name}.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([sim, "-v", "--rawmidi", f"hw:{card},0", *args], stdout=self.log,
                                        stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while "ready: " not in self.text():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"pyrlen-sim did not start:\n{self.text()}")
            time.sleep(0.1)

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def finish(self, timeout=30):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()
        finally:
            self.log.close()

    def stop(self):
        self.process.terminate()
        return self.finish()


def packet_pace(firmware_log):
    """Seconds per packet as the controller saw them come, from the first
    packet to the last of its log (the search and the verdict left out)."""
    times = [float(line.split("[", 1)[1].split("]", 1)[0])
             for line in firmware_log.splitlines() if "] in  packet " in line]
    return (times[-1] - times[0]) / (len(times) - 1) if len(times) > 1 else float("nan")


def make_image(name, size):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    return path


def packets_of(path):
    return -(-os.path.getsize(path) // PACKET_BYTES)


# An update whose bar has not moved and which has shown no box for this long
# has stopped: the longest quiet time of a working one is a packet's six
# tries (about 7 s here), the search before it a few seconds.
STALL_SECONDS = 60


def boxes_until_idle(page, click_ok, timeout=300):
    """The texts of the boxes the page shows until it is idle again. Boxes are
    counted, not watched closing: the next one may open at once. Ends early,
    with the page's state, when the update has stopped moving."""
    texts = []
    seen = page.evaluate("PyrlenPage.boxesShown")
    started = time.monotonic()
    last, moved = None, started
    while time.monotonic() - started < timeout:
        state = page.evaluate(f"(() => {{ if (PyrlenPage.boxesShown > {seen}"
                              " && document.getElementById('box').open) return 'box';"
                              " if (PyrlenPage.usable()) return 'idle';"
                              " const bar = document.getElementById('progress');"
                              " return `${document.title}: ${bar.getAttribute('aria-valuetext') || 'no packet yet'}`;"
                              " })()")
        now = time.monotonic()
        if state == "idle":
            return texts
        if state == "box":
            seen += 1
            texts.append(page.evaluate("document.getElementById('box-text').textContent"))
            click_ok()
            last, moved = None, now
            continue
        if state != last:
            last, moved = state, now
        elif now - moved > STALL_SECONDS:
            raise TimeoutError(f"the page's update stopped: {state!r} for {STALL_SECONDS} s,"
                               f" {now - started:.0f} s after the click; boxes so far: {texts}")
        time.sleep(0.2)
    raise TimeoutError(f"the page did not end its update within {timeout} s; boxes so far: {texts}")


def update_from_page(browser, page, hide=False, on_started=None):
    """Clicks Update as a person would; tries again only when nothing was sent.
    Returns (box texts, seconds of the last try)."""
    tries = 5
    for attempt in range(tries):
        started = time.monotonic()
        page.click("update")
        other = None
        if hide:
            other = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
            browser.call("Target.activateTarget", {"targetId": other})
            page.wait_for("document.visibilityState === 'hidden'", timeout=30)
        if on_started:
            on_started()

        def click_ok():
            if hide:  # the hidden tab takes no mouse: the test's own click
                page.evaluate("document.getElementById('box-ok').click()")
            else:
                page.click("box-ok")

        hidden_during = hide and page.evaluate("document.visibilityState") == "hidden"
        texts = boxes_until_idle(page, click_ok)
        seconds = time.monotonic() - started
        if other:
            browser.call("Target.closeTarget", {"targetId": other})
            browser.call("Target.activateTarget", {"targetId": page.target})
        if hide:
            check(hidden_during, "the page was hidden while it updated")
        if texts and texts[0].startswith(NOTHING_SENT) and on_started is None and attempt < tries - 1:
            print(f"note: try {attempt + 1} ended in {texts[0]!r} before any packet (emulated MIDI round trip); "
                  "trying again", flush=True)
            continue
        return texts, seconds
    return texts, seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--flash", required=True)
    parser.add_argument("--web", required=True)
    parser.add_argument("--card", required=True)
    parser.add_argument("--udc", required=True)
    args = parser.parse_args()
    os.makedirs(WORK, exist_ok=True)
    # Small images: under emulation the page takes 30 to 200 ms a packet
    # (pyrlen-flash 12 ms), now and then much longer, and the longer the
    # image, the likelier one answer comes even after the grace period, so
    # the packet goes twice, which the updater then rightly reports as a
    # failure.
    image = make_image("image16k.bin", 16 * 1024)
    packets = packets_of(image)

    # The desktop's time over the same cable, first: the firmware must hold
    # the gadget's raw device before the browser starts (see vm_usb_page.sh).
    firmware = Firmware(args.sim, args.card, ["--once", "--expect", image], "flash")
    started = time.monotonic()
    flash = subprocess.run([args.flash, "--api", "alsa", image], capture_output=True, text=True, timeout=300)
    flash_seconds = time.monotonic() - started
    check(flash.returncode == 0 and firmware.finish() == 0,
          f"pyrlen-flash updates the controller (exit {flash.returncode}): {flash.stdout.strip()[-200:]}")
    flash_pace = packet_pace(firmware.text())

    # The page's firmware runs until stopped, so that a try that ended before
    # any packet can be followed by another; --expect judges when it stops.
    firmware = Firmware(args.sim, args.card, ["--expect", image], "page")
    # Chromium in one process: under emulation every hop between its
    # processes (renderer, browser, GPU, network) costs emulated thread
    # switches, and with them the page's round trip to the controller often
    # outlasted the probe's and the packets' windows (measured in this VM:
    # about 380 ms a packet and "Send packet error!" most runs; in one
    # process 30 to 110 ms a packet and every update that got past the
    # search arrived intact). The page, its workers and the MIDI path are the
    # same code either way.
    browser = Chromium(extra_args=["--single-process", "--no-zygote"], log_path=os.path.join(WORK, "chromium.log"))
    try:
        # Emulated, the browser takes tens of seconds to start.
        browser.call("Browser.getVersion", timeout=240)
        with served(args.web) as url:
            origin = url.rstrip("/")
            browser.call("Browser.grantPermissions", {"origin": origin, "permissions": ["midi", "midiSysex"]})
            opened = time.monotonic()
            # ?trace logs every message to the console, which the DevTools
            # pipe then carries here: under emulation that doubles the time
            # per packet, so only on request (PYRLEN_WEB_TRACE=1).
            page = browser.open_page(url + ("?trace" if os.environ.get("PYRLEN_WEB_TRACE") else ""))
            page.wait_for("document.body.dataset.state !== 'loading' && (document.body.dataset.state !== 'ready'"
                          " || PyrlenPage.usable())", timeout=180)
            state = page.evaluate("document.body.dataset.state")
            check(state == "ready", f"the page is ready to update: {state} "
                  f"{page.evaluate('(document.getElementById(`notice`) || {}).textContent')!r}")
            print(f"figure: page opened to \"Update\" usable, emulated: {time.monotonic() - opened:.1f} s", flush=True)
            if state != "ready":
                return 1
            # The page's service worker keeps its files once the page is up;
            # under emulation that takes seconds of the machine's time, which
            # an update must not share (on a real computer: milliseconds).
            page.wait_for("document.body.dataset.offline", timeout=180)
            print(f"step: the page's files kept for offline: {page.evaluate('document.body.dataset.offline')}", flush=True)

            # 1. Intact, the page in front.
            page.choose_file("browse", image)
            page.wait_for(IDLE_WITH("image16k.bin"), timeout=60)
            print("step: the image is chosen; Update pressed", flush=True)
            texts, page_seconds = update_from_page(browser, page)
            check(texts == [SUCCESS], f"the page's update ends in the success message: {texts}")
            check(firmware.stop() == 0, "the controller got exactly the image and accepted it")
            page_pace = packet_pace(firmware.text())
            print(f"figure: time per packet, {packets} packets of a 16 KiB image, as the controller saw them "
                  f"come: page {page_pace * 1000:.0f} ms, pyrlen-flash {flash_pace * 1000:.0f} ms, ratio "
                  f"{page_pace / flash_pace:.1f}; whole update from the click or start to the outcome: page "
                  f"{page_seconds:.1f} s, pyrlen-flash {flash_seconds:.1f} s", flush=True)

            # 2. Intact with the page hidden behind another tab.
            image2 = make_image("image12k.bin", 12 * 1024)
            firmware = Firmware(args.sim, args.card, ["--expect", image2], "hidden")
            page.choose_file("browse", image2)
            page.wait_for(IDLE_WITH("image12k.bin"), timeout=60)
            texts, hidden_seconds = update_from_page(browser, page, hide=True)
            check(texts == [SUCCESS], f"hidden behind a second tab the update ends in success: {texts}")
            check(firmware.stop() == 0, "hidden: the controller got exactly the image")
            print(f"figure: hidden tab, {packets_of(image2)} packets in {hidden_seconds:.1f} s", flush=True)

            # 3. Unplugged mid-update, as a computer sees a pulled cable (the
            # gadget's soft connection; emptying its UDC would take the
            # gadget's own sound card away too, which no computer sees).
            firmware = Firmware(args.sim, args.card, [], "unplug")
            image3 = make_image("image64k.bin", 64 * 1024)
            page.choose_file("browse", image3)
            page.wait_for(IDLE_WITH("image64k.bin"), timeout=60)

            def pull_the_cable():
                deadline = time.monotonic() + 180
                while "in  packet 10 (" not in firmware.text():
                    if time.monotonic() > deadline:
                        raise TimeoutError("the update did not reach packet 10")
                    time.sleep(0.05)
                with open(f"/sys/class/udc/{args.udc}/soft_connect", "w") as f:
                    f.write("disconnect")

            texts, _ = update_from_page(browser, page, on_started=pull_the_cable)
            check(texts == ["Send packet error!", "Update failed!"],
                  f"unplugged mid-update: \"Send packet error!\", then \"Update failed!\": {texts}")
            check(not any("successful" in t for t in texts), "unplugged: never a success")
            firmware.stop()
    except Exception as error:  # said with the logs below, not as a bare trace
        check(False, f"the test ran to its end: {type(error).__name__}: {error}")
    finally:
        with open(os.path.join(WORK, "console.log"), "w") as f:
            for event in browser.events:
                if event.get("method") == "Runtime.consoleAPICalled":
                    args = event["params"].get("args", [])
                    f.write(" ".join(str(a.get("value", a.get("description", ""))) for a in args) + "\n")
        browser.close()
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        for name in ("sim-page.log", "sim-hidden.log", "sim-unplug.log", "console.log", "chromium.log"):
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
