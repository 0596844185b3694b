#!/usr/bin/env python3
"""TLS client authentication in Firefox ESR with the token, as a user sets it up.

A fresh profile gets the PKCS#11 module through modutil; a software token holds
the keys; a local `openssl s_server` asks for a client certificate and trusts
only the token's. Firefox is started as a user starts it, on a virtual X
display whose socket sits where a desktop's does, windowed or headless. Through
Marionette, a chrome-side observer answers the token's password prompt with the
PIN, and the page must come back showing the token's certificate while Firefox
is still running.

The run happens in network and mount namespaces of its own where the machine
allows them: Firefox reaches nothing but the loopback of that namespace, and the
display's socket directory is private to the run.
"""

import argparse
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The source tree is only read.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marionette import Marionette, MarionetteError  # noqa: E402

PIN = "11111111"
ISOLATED = "ZOLAV_FIREFOX_ISOLATED"
# Generous: a loaded two-core machine starts Firefox in seconds, not minutes.
START_SECONDS = 120
PAGE_SECONDS = 120


class Failure(Exception):
    pass


def isolate(argv):
    """Runs this script again in namespaces of its own, if the machine lets us."""
    if os.environ.get(ISOLATED):
        return
    for prefix in (["unshare", "--mount", "--net"], ["unshare", "--user", "--map-root-user", "--mount", "--net"]):
        if subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            env = dict(os.environ, **{ISOLATED: "namespaces"})
            os.execvpe(prefix[0], prefix + [sys.executable] + argv, env)
    print("note: no network or mount namespace here; running on the machine's loopback and X socket directory")
    os.environ[ISOLATED] = "none"


def prepare_namespaces():
    if os.environ.get(ISOLATED) != "namespaces":
        return
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777,size=1m", "zolav-x11", "/tmp/.X11-unix"], check=True)
    # Every run's display is :0 here, and Xvfb keeps the keymap it compiles
    # under the display's name in this directory: runs side by side would
    # read each other's half-written file.
    if os.path.isdir("/var/lib/xkb"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755,size=4m", "zolav-xkb", "/var/lib/xkb"], check=True)


def signal_text(code):
    if code is None:
        return "still running"
    if code < 0:
        try:
            return f"killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"killed by signal {-code}"
    return f"exited with status {code}"


def tail(path, lines=25):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


class Run:
    def __init__(self, args):
        self.args = args
        # In /tmp whatever TMPDIR says: the token's socket path must stay short.
        self.work = tempfile.mkdtemp(prefix="zolav-firefox.", dir="/tmp")
        self.processes = []
        self.firefox = None

    def path(self, *names):
        return os.path.join(self.work, *names)

    def start(self, argv, log, **kwargs):
        with open(self.path(log), "wb") as out:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                       start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def wait_for(self, what, ready, process, log, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            value = ready()
            if value:
                return value
            if process.poll() is not None:
                raise Failure(f"{what}: the program {signal_text(process.returncode)}\n{tail(self.path(log))}")
            time.sleep(0.05)
        raise Failure(f"{what}: not ready after {seconds} s\n{tail(self.path(log))}")

    def stop(self):
        # Each program leads a process group of its own: Firefox's content
        # processes go with it, even when it died first. Asked first, so that
        # Xvfb takes its socket away.
        for process in reversed(self.processes):
            for how in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(process.pid, how)
                except ProcessLookupError:
                    break
                try:
                    process.wait(timeout=10)
                    break
                except subprocess.TimeoutExpired:
                    pass
            process.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    # -- the token and its certificate ------------------------------------

    def token(self):
        key = self.path("channel.key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("QWERTYUIOPASDFGH\n")
        os.mkdir(self.path("bus"))
        self.zolav_env = dict(os.environ, ZOLAV_CHANNEL_KEY_FILE=key, ZOLAV_VIRTUAL_BUS=self.path("bus"))
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            self.zolav_env.pop(name, None)
        vtoken = self.start([os.path.join(self.args.bin, "zolav-vtoken"), "--bus", self.path("bus"), "--name", "t",
                             "--state", self.path("state")], "vtoken.log", env=self.zolav_env)
        self.wait_for("the software token", lambda: os.path.exists(self.path("bus", "t.sock")), vtoken,
                      "vtoken.log", START_SECONDS)
        # The company's signing key: its certificate is the one the server trusts.
        subprocess.run([os.path.join(self.args.bin, "zolav"), "cert", "--slot", "1", "--out", self.path("token.pem")],
                       env=self.zolav_env, check=True, stdout=subprocess.DEVNULL)
        self.subject = openssl_out("x509", "-in", self.path("token.pem"), "-noout", "-subject",
                                   "-nameopt", "sep_comma_plus_space").strip().removeprefix("subject=")
        self.token_pem = pem_body(open(self.path("token.pem")).read())

    # -- the server -------------------------------------------------------

    def server(self):
        ca, ca_key = self.path("ca.pem"), self.path("ca.key")
        cert, key = self.path("server.pem"), self.path("server.key")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2"]
        openssl_out("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-subj", "/CN=zolav test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        openssl_out("req", "-x509", *ec, "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1",
                    "-CA", ca, "-CAkey", ca_key, "-addext", "subjectAltName=IP:127.0.0.1",
                    "-addext", "basicConstraints=critical,CA:FALSE", "-addext", "extendedKeyUsage=serverAuth")
        self.ca = ca
        server = self.start(["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key,
                             "-CAfile", self.path("token.pem"), "-Verify", "1", "-verify_return_error", "-www"],
                            "server.log")

        def port():
            found = re.search(r"ACCEPT 127\.0\.0\.1:(\d+)", tail(self.path("server.log")))
            return found and int(found.group(1))
        self.port = self.wait_for("openssl s_server", port, server, "server.log", START_SECONDS)

    # -- the profile ------------------------------------------------------

    def profile(self):
        profile = self.profile_dir = self.path("profile")
        os.mkdir(profile)
        db = "sql:" + profile
        nss = dict(self.zolav_env)
        subprocess.run(["certutil", "-N", "-d", db, "--empty-password"], check=True, env=nss)
        subprocess.run(["certutil", "-A", "-d", db, "-n", "zolav test CA", "-t", "C,,", "-i", self.ca],
                       check=True, env=nss)
        subprocess.run(["modutil", "-dbdir", db, "-add", "zolav", "-libfile",
                        os.path.join(self.args.lib, "ZOLAV_pkcs11.so"), "-force"],
                       check=True, env=nss, stdout=subprocess.DEVNULL)
        with open(os.path.join(profile, "user.js"), "w") as f:
            for name, value in PREFS.items():
                f.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")

    # -- the display ------------------------------------------------------

    def display(self):
        read_end, write_end = os.pipe()
        xvfb = self.start(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
                          "xvfb.log", pass_fds=[write_end])
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + START_SECONDS
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(read_end, 64) if ready else b""
            if not chunk:
                os.close(read_end)
                raise Failure(f"Xvfb gave no display ({signal_text(xvfb.poll())})\n{tail(self.path('xvfb.log'))}")
            number += chunk
        os.close(read_end)
        self.display_number = number.decode().strip()
        socket_path = f"/tmp/.X11-unix/X{self.display_number}"
        if not os.path.exists(socket_path):
            raise Failure(f"Xvfb has no socket at {socket_path}: the library would show no window")

    # -- Firefox ----------------------------------------------------------

    def firefox_env(self):
        home = self.path("home")
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        env = dict(self.zolav_env, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   DISPLAY=":" + self.display_number, ZOLAV_LOG=self.path("zolav.log"),
                   # A crash must end the process with its signal, not wait in a reporter window.
                   MOZ_CRASHREPORTER_DISABLE="1")
        if self.args.display == "headless":
            env["MOZ_HEADLESS"] = "1"
        return env

    def run_firefox(self):
        # As a user starts it, with Marionette on; the chrome-side observer
        # needs its system access.
        argv = [self.args.firefox, "--marionette", "--remote-allow-system-access", "--profile", self.profile_dir,
                "--no-remote"]
        if self.args.display == "headless":
            argv.append("--headless")
        self.started = time.monotonic()
        self.firefox = self.start(argv, "firefox.log", env=self.firefox_env())
        port_file = os.path.join(self.profile_dir, "MarionetteActivePort")

        def port():
            try:
                text = open(port_file).read().strip()
            except OSError:
                return None
            return int(text) if text.isdigit() else None
        port = self.wait_for_firefox("Marionette to listen", port, START_SECONDS)
        deadline = time.monotonic() + START_SECONDS
        try:
            client = Marionette(port, deadline)
            client.new_session(deadline, PAGE_SECONDS * 1000)
            client.set_context("chrome", deadline)
            client.execute(OBSERVER, deadline, [PIN, self.path("dialogs.json")])
            client.set_context("content", deadline)
        except (OSError, MarionetteError) as error:
            raise self.firefox_failure(f"while starting the session: {error}")
        self.client = client
        return client

    def wait_for_firefox(self, what, ready, seconds):
        try:
            return self.wait_for(what, ready, self.firefox, "firefox.log", seconds)
        except Failure:
            raise self.firefox_failure(f"while waiting for {what} (at most {seconds} s)")

    def since_start(self):
        return time.monotonic() - self.started

    def firefox_failure(self, doing):
        try:
            self.firefox.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        if self.firefox.poll() is None:
            what = f"{doing}, with Firefox still running"
        else:
            what = f"Firefox {signal_text(self.firefox.returncode)} {self.since_start():.2f} s after it started, {doing}"
        return Failure(f"{what}\ndialogs: {self.prompts()}\n--- firefox log\n{tail(self.path('firefox.log'))}"
                       f"--- token log\n{tail(self.path('zolav.log'), 10)}")

    def prompts(self):
        """The dialogs that Firefox showed, as the observer noted them in a
        file: readable even when Firefox hangs in a dialog or has died."""
        try:
            with open(self.path("dialogs.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return []

    def authenticate(self):
        client = self.client
        url = f"https://127.0.0.1:{self.port}/"
        deadline = time.monotonic() + PAGE_SECONDS
        navigation_error = None
        try:
            client.navigate(url, deadline)
        except MarionetteError as error:
            navigation_error = str(error)
        except (OSError, TimeoutError) as error:
            raise self.firefox_failure(f"while loading {url}: {error}")
        page, location, script_error = "", "", None
        while True:
            if self.firefox.poll() is not None:
                raise self.firefox_failure(f"while loading {url}")
            try:
                page = client.execute("return document.body ? document.body.innerText : '';", deadline) or ""
                if "Client certificate" in page and pem_body(page):
                    break
                # None while a document is being replaced.
                location = client.execute("return document.documentURI;", deadline) or ""
            except MarionetteError as error:
                script_error = error  # The document may be on its way out: ask again.
            except (OSError, TimeoutError) as error:
                raise self.firefox_failure(f"while reading the page: {error}")
            error_page = location.startswith("about:") and location != "about:blank"
            if error_page or time.monotonic() > deadline:
                seen = self.prompts()
                raise Failure(f"no client certificate on the page at {location} "
                              f"({navigation_error or 'no navigation error'}; last script error: {script_error}); "
                              f"dialogs: {seen}\n"
                              f"--- page\n{page[:2000]}\n--- server log\n{tail(self.path('server.log'))}")
            time.sleep(0.1)
        shown = re.search(r"Subject: *(.*)", page[page.index("Client certificate"):])
        shown = shown.group(1).strip() if shown else ""
        if shown != self.subject:
            raise Failure(f"the page shows the subject '{shown}', the token's certificate has '{self.subject}'")
        if pem_body(page) != self.token_pem:
            raise Failure("the page shows a client certificate that is not the token's")
        self.page_at = self.since_start()
        seen = self.prompts()
        toolkit = self.foreign_toolkit()
        if self.firefox.poll() is not None:
            raise self.firefox_failure("after the page showed the subject")
        if toolkit:
            raise Failure(f"the module brought a toolkit into Firefox: {', '.join(toolkit)}")
        return shown, seen

    def foreign_toolkit(self):
        """Qt libraries mapped into Firefox (a GTK program): only the module can have brought them."""
        try:
            with open(f"/proc/{self.firefox.pid}/maps") as maps:
                names = {line.split()[-1] for line in maps if "/" in line}
        except OSError:
            return []
        return sorted(os.path.basename(n) for n in names if re.search(r"/lib(Qt\d|ZOLAV_ui_qt)", n))

    def quit(self):
        """Firefox must also end cleanly, with the module unloaded."""
        try:
            self.client.quit(time.monotonic() + 60)
        except (OSError, TimeoutError, MarionetteError):
            pass  # It may close the connection before it answers.
        try:
            self.firefox.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise self.firefox_failure("still running 60 s after it was asked to quit")
        if self.firefox.returncode != 0:
            raise self.firefox_failure("when asked to quit")


def openssl_out(*args):
    return subprocess.run(["openssl", *args], check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True).stdout


def pem_body(text):
    found = re.search(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", text, re.S)
    return re.sub(r"\s", "", found.group(1)) if found else ""


# The profile of a user who has dismissed every first-run page, with nothing
# that calls out: no updates, telemetry, studies, safe-browsing lists, remote
# settings, captive-portal or connectivity checks, prefetching or DNS over HTTPS.
PREFS = {
    "marionette.port": 0,
    "security.default_personal_cert": "Select Automatically",
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.page": 0,
    "browser.startup.homepage": "about:blank",
    "browser.startup.homepage_override.mstone": "ignore",
    "startup.homepage_welcome_url": "about:blank",
    "startup.homepage_welcome_url.additional": "",
    "browser.aboutwelcome.enabled": False,
    "trailhead.firstrun.didSeeAboutWelcome": True,
    "browser.newtabpage.enabled": False,
    "browser.newtabpage.activity-stream.feeds.section.topstories": False,
    "browser.newtabpage.activity-stream.feeds.system.topstories": False,
    "browser.newtabpage.activity-stream.feeds.topsites": False,
    "browser.newtabpage.activity-stream.telemetry": False,
    "browser.topsites.contile.enabled": False,
    "browser.sessionstore.resume_from_crash": False,
    "browser.tabs.warnOnClose": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "datareporting.policy.firstRunURL": "",
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "toolkit.telemetry.archive.enabled": False,
    "toolkit.telemetry.server": "",
    "toolkit.startup.max_resumed_crashes": -1,
    "app.update.disabledForTesting": True,
    "app.update.auto": False,
    "app.normandy.enabled": False,
    "app.normandy.api_url": "",
    "app.shield.optoutstudies.enabled": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.systemAddon.update.enabled": False,
    "extensions.blocklist.enabled": False,
    "services.settings.server": "data:,#remote-settings-dummy/v1",
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.blockedURIs.enabled": False,
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    "browser.safebrowsing.provider.google4.updateURL": "",
    "browser.search.update": False,
    "browser.region.update.enabled": False,
    "browser.region.network.url": "",
    "geo.provider.network.url": "",
    "media.gmp-manager.updateEnabled": False,
    "media.gmp-manager.url": "",
    "dom.push.connection.enabled": False,
    "dom.push.serverURL": "",
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.trr.mode": 5,
    "network.proxy.type": 0,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.predictor.enabled": False,
    "network.http.speculative-parallel-limit": 0,
    "security.OCSP.enabled": 0,
    "security.remote_settings.crlite_filters.enabled": False,
    "security.remote_settings.intermediates.enabled": False,
    # On a starved machine the watchdog can stop even a one-line script.
    "dom.max_script_run_time": 0,
    "dom.max_chrome_script_run_time": 0,
}

# Chrome side: answers the token's password prompt with the PIN (the script's
# first argument) as a user types it and presses OK, and notes every dialog that
# Firefox shows in a file (the second). It is registered before any page is opened.
OBSERVER = """
const [pin, notes] = arguments;
const seen = [];
const note = () => IOUtils.writeJSON(notes, seen);
Services.obs.addObserver({
  observe(dialog) {
    const entry = {};
    seen.push(entry);
    try {
      const args = dialog.Dialog && dialog.Dialog.args;
      entry.type = args ? args.promptType : "unknown";
      entry.text = args ? String(args.text) : "";
      const field = dialog.document.getElementById("password1Textbox");
      if (entry.type !== "promptPassword" || !field || seen.length > 3) {
        entry.answer = "left open";
        note();
        return;
      }
      dialog.setTimeout(() => {
        try {
          field.value = pin;
          dialog.document.getElementById("commonDialog").acceptDialog();
          entry.answer = "PIN entered";
        } catch (e) {
          entry.answer = "failed: " + e;
        }
        note();
      }, 0);
    } catch (e) {
      entry.answer = "failed: " + e;
      note();
    }
  },
}, "common-dialog-loaded");
return true;
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--display", choices=["xvfb", "headless"], required=True)
    parser.add_argument("--lib", required=True, help="the build's lib directory, with ZOLAV_pkcs11.so")
    parser.add_argument("--bin", required=True, help="the build's bin directory, with zolav and zolav-vtoken")
    parser.add_argument("--firefox", default="firefox-esr")
    args = parser.parse_args()
    if not shutil.which(args.firefox):
        print(f"FAIL: {args.firefox} is not installed (scripts/setup installs it)")
        return 1
    isolate(sys.argv)
    try:
        prepare_namespaces()
    except subprocess.CalledProcessError as error:
        print(f"FAIL ({args.display}): in the namespaces, {' '.join(error.cmd)} exited with status {error.returncode}")
        return 1
    run = Run(args)
    began = time.monotonic()
    try:
        run.token()
        run.server()
        run.profile()
        run.display()
        run.run_firefox()
        shown, seen = run.authenticate()
        run.quit()
    except Failure as failure:
        print(f"FAIL ({args.display}): {failure}")
        return 1
    except subprocess.CalledProcessError as error:
        print(f"FAIL ({args.display}): {' '.join(error.cmd)} exited with status {error.returncode}")
        return 1
    finally:
        run.stop()
    where = ("in network and mount namespaces of its own" if os.environ[ISOLATED] == "namespaces"
             else "on the machine's loopback")
    print(f"dialogs: {seen}")
    print(f"PASS ({args.display}, {where}): the page shows the token's certificate, Subject: {shown}, "
          f"{run.page_at:.2f} s after Firefox started; Firefox was still running; {time.monotonic() - began:.1f} s in all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
