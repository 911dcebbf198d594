#!/usr/bin/env python3
"""Drives headless Chromium through the DevTools protocol over --remote-debugging-pipe:
JSON messages ended by a NUL byte, the commands on descriptor 3, the answers and events
on descriptor 4.

    browser_driver.py CHROMIUM PROFILE_FOLDER STEP...

Each step is one argument, a word and its operands split by TAB:
    open<TAB>URL                 load the page and wait for its load event
    fill<TAB>SELECTOR<TAB>TEXT   set the value of an input field
    file<TAB>SELECTOR<TAB>PATH   give a file input a file (DOM.setFileInputFiles)
    submit<TAB>SELECTOR          submit a form and wait for the next page's load event
    eval<TAB>EXPRESSION          print the expression's value as one line of JSON
    shot<TAB>PATH                write a PNG of the page (Page.captureScreenshot)
The browser runs with a private profile folder, with --no-sandbox only when run as root,
and is ended before the driver exits. Exit status 0 when every step worked.
"""
import base64
import json
import os
import signal
import subprocess
import sys

STEP_LIMIT_S = 120


class Browser:
    def __init__(self, program, profile):
        commands_read, self.commands = os.pipe()
        self.answers, answers_write = os.pipe()
        arguments = [program, "--headless", "--remote-debugging-pipe", "--user-data-dir=" + profile,
                     "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1024,768"]
        if os.geteuid() == 0:
            arguments.append("--no-sandbox")
        arguments.append("about:blank")

        def descriptors():
            # Copies above every open descriptor first: a pipe end may itself be 3 or 4.
            reading, writing = os.dup(commands_read), os.dup(answers_write)
            os.dup2(reading, 3)
            os.dup2(writing, 4)

        self.process = subprocess.Popen(arguments, pass_fds=(3, 4), preexec_fn=descriptors,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(commands_read)
        os.close(answers_write)
        self.pending = b""
        self.next_id = 0
        self.session = None
        self.loads = 0

    def message(self):
        while b"\0" not in self.pending:
            more = os.read(self.answers, 65536)
            if not more:
                raise RuntimeError("the browser closed its pipe")
            self.pending += more
        text, self.pending = self.pending.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, params=None, session=True):
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            request["sessionId"] = self.session
        os.write(self.commands, json.dumps(request).encode() + b"\0")
        while True:
            answer = self.message()
            if answer.get("method") == "Page.loadEventFired":
                self.loads += 1
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(method + ": " + json.dumps(answer["error"]))
                return answer.get("result", {})

    def wait_load(self, loads_before):
        while self.loads <= loads_before:
            if self.message().get("method") == "Page.loadEventFired":
                self.loads += 1

    def attach(self):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.call("Page.enable")
        self.call("DOM.enable")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError("script failed: " + json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except (RuntimeError, OSError):
            pass
        try:
            self.process.wait(timeout=STEP_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.commands)
        os.close(self.answers)


def run_step(browser, step):
    word, *operands = step.split("\t")
    if word == "open":
        before = browser.loads
        browser.call("Page.navigate", {"url": operands[0]})
        browser.wait_load(before)
    elif word == "fill":
        browser.evaluate("document.querySelector(%s).value = %s" % (json.dumps(operands[0]), json.dumps(operands[1])))
    elif word == "file":
        root = browser.call("DOM.getDocument")["root"]["nodeId"]
        node = browser.call("DOM.querySelector", {"nodeId": root, "selector": operands[0]})["nodeId"]
        browser.call("DOM.setFileInputFiles", {"nodeId": node, "files": [operands[1]]})
    elif word == "submit":
        before = browser.loads
        browser.evaluate("document.querySelector(%s).submit()" % json.dumps(operands[0]))
        browser.wait_load(before)
    elif word == "eval":
        print(json.dumps(browser.evaluate(operands[0])), flush=True)
    elif word == "shot":
        png = browser.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(operands[0], "wb") as out:
            out.write(base64.b64decode(png))
    else:
        raise RuntimeError("unknown step " + word)


def out_of_time(signal_number, frame):
    raise RuntimeError("a step took longer than %d s" % STEP_LIMIT_S)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    signal.signal(signal.SIGALRM, out_of_time)
    browser = Browser(sys.argv[1], sys.argv[2])
    try:
        signal.alarm(STEP_LIMIT_S)
        browser.attach()
        for step in sys.argv[3:]:
            signal.alarm(STEP_LIMIT_S)
            run_step(browser, step)
    except (RuntimeError, OSError, KeyError) as failure:
        print("browser_driver: %s" % failure, file=sys.stderr)
        return 1
    finally:
        signal.alarm(0)
        browser.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
