"""A small client of Firefox's Marionette protocol: enough to start a session,
switch between content and chrome, run a script and load a page.

Each packet is its JSON length in decimal, a colon and the JSON; a command is
[0, id, name, parameters] and its answer [1, id, error, result].
"""

import json
import socket
import time


class MarionetteError(Exception):
    pass


class Marionette:
    def __init__(self, port, deadline):
        self._sock = socket.create_connection(("127.0.0.1", port), timeout=max(1.0, deadline - time.monotonic()))
        self._buffer = b""
        self._next_id = 1
        hello = self._read(deadline)
        if hello.get("applicationType") != "gecko":
            raise MarionetteError(f"not a Marionette server: {hello}")

    def close(self):
        self._sock.close()

    def _read(self, deadline):
        while True:
            colon = self._buffer.find(b":")
            if colon > 0:
                length = int(self._buffer[:colon])
                if len(self._buffer) >= colon + 1 + length:
                    packet = self._buffer[colon + 1:colon + 1 + length]
                    self._buffer = self._buffer[colon + 1 + length:]
                    return json.loads(packet)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("Firefox did not answer on Marionette in time")
            self._sock.settimeout(remaining)
            try:
                chunk = self._sock.recv(65536)
            except socket.timeout:
                raise TimeoutError("Firefox did not answer on Marionette in time") from None
            if not chunk:
                raise ConnectionError("Firefox closed its Marionette connection")
            self._buffer += chunk

    def command(self, name, parameters, deadline):
        message_id = self._next_id
        self._next_id += 1
        body = json.dumps([0, message_id, name, parameters]).encode()
        self._sock.sendall(str(len(body)).encode() + b":" + body)
        while True:
            answer = self._read(deadline)
            if answer[0] == 1 and answer[1] == message_id:
                break
        error, result = answer[2], answer[3]
        if error:
            raise MarionetteError(f"{name}: {error.get('error')}: {error.get('message')}")
        return result

    def new_session(self, deadline, page_load_ms):
        return self.command("WebDriver:NewSession", {
            "capabilities": {"alwaysMatch": {"timeouts": {"pageLoad": page_load_ms, "script": page_load_ms}}},
        }, deadline)

    def set_context(self, context, deadline):
        self.command("Marionette:SetContext", {"value": context}, deadline)

    def execute(self, script, deadline, args=()):
        return self.command("WebDriver:ExecuteScript", {"script": script, "args": list(args)},
                            deadline).get("value")

    def navigate(self, url, deadline):
        self.command("WebDriver:Navigate", {"url": url}, deadline)

    def quit(self, deadline):
        self.command("Marionette:Quit", {"flags": ["eForceQuit"]}, deadline)
