#!/usr/bin/env python3
"""Checks the management surface of a running media server from another
host of its network: what a stranger can do there by hand and through a
page of another site that the owner opens, and what the owner does on the
configuration page in headless Chromium, without and with credentials.
Every step prints one line; the last line is "OK" when all passed.

usage: config_check.py CONFIG.json

The JSON object names: port, box_ip (the server's address), lan_ip (this
host's address, where the page of another site is served), out (the file
the server writes its start lines to), data (its data folder), outside (a
folder outside it holding keep.txt), hostile_parent (a folder holding a
folder named as markup), client_mac (a client the management software
added), device_netns (the path of the box's network namespace, from whose
loopback the owner's commands on the device are sent).

Before that, with credentials set, the stranger stores what he can through
CreateObject and its upload address, and the owner's browser, holding the
credentials, opens every stored file: none may act with the server's
origin.

The run ends with the owner stopping the server from the page.
"""
import http.client
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def request(cfg, method, path, headers=None, body=None):
    """One request to the server from this host; (status, headers, text),
    status 0 when nothing answers."""
    connection = http.client.HTTPConnection(cfg["box_ip"], cfg["port"], timeout=60)
    try:
        connection.putrequest(method, path, skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            connection.putheader(name, value)
        if body is not None:
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders()
        if body is not None:
            connection.send(body)
        answer = connection.getresponse()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read().decode("utf-8", "replace")
    except OSError:
        return 0, {}, ""
    finally:
        connection.close()


def rpc(cfg, command, headers=None):
    return request(cfg, "GET", "/rpc/" + command, headers)[2]


def on_device(cfg, command):
    """An RPC sent from the box itself (its loopback, in its network
    namespace); the answer's text, empty when nothing answered."""
    code = ("import http.client, sys\n"
            "c = http.client.HTTPConnection('127.0.0.1', %d, timeout=30)\n"
            "c.request('GET', '/rpc/' + sys.argv[1])\n"
            "sys.stdout.write(c.getresponse().read().decode())\n" % cfg["port"])
    result = subprocess.run(["nsenter", "--net=" + cfg["device_netns"], sys.executable, "-c", code, command],
                            capture_output=True, text=True, timeout=60)
    return result.stdout


def wait_for(condition, seconds=60):
    """Polls condition until it holds, at most seconds; its last value."""
    deadline = time.monotonic() + seconds
    value = condition()
    while not value and time.monotonic() < deadline:
        time.sleep(0.2)
        value = condition()
    return value


def starts(cfg):
    """How often the server has started: one announce line per start."""
    try:
        text = open(cfg["out"], encoding="utf-8", errors="replace").read()
    except OSError:
        return 0
    return text.count("device description http://%s:%d/" % (cfg["box_ip"], cfg["port"]))


def ini_text(cfg):
    raw = open(os.path.join(cfg["data"], "zavrelmedia-server.ini"), "rb").read()
    return raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode("latin-1")


BROWSER = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"


# ---- the stranger by hand ----

def check_stranger(cfg):
    name = rpc(cfg, "get_option?friendlyname")
    evil = "http://%s:8088" % cfg["lan_ip"]
    # What a page of another site makes a browser send, line by line.
    marks = [{"Sec-Fetch-Site": "cross-site"}, {"Origin": evil}, {"Referer": evil + "/page.html"},
             {"User-Agent": BROWSER}]
    for mark in marks:
        for method, path, body in (("GET", "/rpc/set_option?friendlyname=pwned", None), ("GET", "/rpc/stop", None),
                                   ("GET", "/rpc/backup_metadata?filename=evil.items", None),
                                   ("GET", "/rpc/get_all", None), ("GET", "/rpc/dir?path=/", None),
                                   ("POST", "/rpc/set_all", b"webnodes=X\n")):
            status, headers, _ = request(cfg, method, path, mark, body)
            check(status == 403 and headers.get("x-content-type-options") == "nosniff",
                  "%s %s with %s is refused (%d)" % (method, path, list(mark.items())[0], status))
    check(rpc(cfg, "get_option?friendlyname") == name and rpc(cfg, "get_option?webnodes") != "X",
          "the refused commands changed nothing")
    check(not os.path.exists(os.path.join(cfg["data"], "evil.items")), "no backup was written for them")

    # Without a password the network is the owner, but stop stays on the box.
    before = starts(cfg)
    status, _, text = request(cfg, "GET", "/rpc/stop")
    check(status == 403 and "stop refused" in text, "stop from the network without a password is refused (%d)" % status)
    check(request(cfg, "GET", "/rpc/version")[0] == 200 and starts(cfg) == before, "the server still runs")

    # The backup target cannot be widened by the settings a caller sets.
    keep = os.path.join(cfg["outside"], "keep.txt")
    kept = open(keep).read()
    rpc(cfg, "set_option?rmdrives=" + urllib.parse.quote(cfg["outside"]) + "%7Charddrive")
    rpc(cfg, "set_option?contentdir=%2BA%7C" + urllib.parse.quote(cfg["outside"]))
    for target in (keep, os.path.join(cfg["outside"], "x.items"), "zavrelmedia-server.ini",
                   os.path.join(cfg["data"], "zavrelmedia-server.ini"), cfg["data"] + "/../x.items"):
        status, headers, text = request(cfg, "GET", "/rpc/backup_metadata?filename=" + urllib.parse.quote(target))
        check(text == "backup failed" and headers.get("content-type") == "text/plain; charset=utf-8",
              "backup to %s fails (%r)" % (target, text))
    check(open(keep).read() == kept and not os.path.exists(os.path.join(cfg["outside"], "x.items")),
          "nothing outside the data folder was written")
    check("[main]" in ini_text(cfg), "the settings file is still one")
    check(rpc(cfg, "backup_metadata?filename=owner.items") == "ok" and
          os.path.isfile(os.path.join(cfg["data"], "owner.items")), "a backup by name lands in the data folder")
    rpc(cfg, "set_option?rmdrives=")
    rpc(cfg, "set_option?contentdir=")

    # Markup in settings and folder names comes back as plain text (in a
    # text setting that keeps markup: numeric ones take numbers only).
    script = "<script>window.pwned=1</script>"
    platform = rpc(cfg, "get_option?platform")
    for path in ("/rpc/set_option?platform=" + urllib.parse.quote(script), "/rpc/get_option?platform"):
        status, headers, text = request(cfg, "GET", path)
        check(text == script and headers.get("content-type") == "text/plain; charset=utf-8" and
              headers.get("x-content-type-options") == "nosniff", "%s answers plain text: %s" % (
                  path, headers.get("content-type")))
    rpc(cfg, "set_option?platform=" + urllib.parse.quote(platform))
    rpc(cfg, "set_option?contentbase=" + urllib.parse.quote(cfg["hostile_parent"]))
    status, headers, text = request(cfg, "GET", "/rpc/dir?path=/")
    check('"><img src=x onerror=alert(1)>' in text and headers.get("content-type") == "text/plain; charset=utf-8" and
          headers.get("x-content-type-options") == "nosniff", "a folder named as markup is listed as plain text")
    rpc(cfg, "set_option?contentbase=")

    # Values that are not one line of well-formed UTF-8 are refused whole.
    name = rpc(cfg, "get_option?friendlyname")
    for value in ("x%C0%8Aaccessuser=pwn%C0%8Aaccesspwd=pwnpw", "%C0%BCsvg%20onload=alert(1)%C0%BE",
                  "lone%ED%A0%80", "x%0Aaccessuser=pwn", "a%E2%80%A8accessuser=pwn"):
        answer = rpc(cfg, "set_option?friendlyname=" + value)
        check(answer == name and rpc(cfg, "get_option?friendlyname") == name,
              "friendlyname=%s is refused (%r)" % (value, answer))
    ini = ini_text(cfg)
    check(rpc(cfg, "get_option?accessuser") == "" and "pwn" not in ini and "<svg" not in ini,
          "the settings file got no line and no markup from them")


# ---- a page of another site that the owner opens ----

EVIL_PAGE = """<!DOCTYPE html><html><body>
<img src="http://{box}/rpc/set_option?friendlyname=pwned">
<img referrerpolicy="no-referrer" src="http://{box}/rpc/stop">
<img referrerpolicy="no-referrer" src="http://{box}/rpc/backup_metadata?filename=evil.items">
<img referrerpolicy="no-referrer" src="http://{box}/rpc/set_option?webnodes=Y">
<form method="POST" action="http://{box}/rpc/set_all" enctype="text/plain"><input name="webnodes" value="X"></form>
<script>window.setTimeout(function () {{ document.forms[0].submit(); }}, 300);</script>
</body></html>"""


class EvilSite(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def evil_handler(page):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = page.encode() if self.path == "/" else b""
            self.send_response(200 if body else 404)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass
    return Handler


def check_drive_by(cfg, driver):
    box = "%s:%d" % (cfg["box_ip"], cfg["port"])
    site = EvilSite((cfg["lan_ip"], 8088), evil_handler(EVIL_PAGE.format(box=box)))
    threading.Thread(target=site.serve_forever, daemon=True).start()
    name, nodes, before = rpc(cfg, "get_option?friendlyname"), rpc(cfg, "get_option?webnodes"), starts(cfg)
    try:
        driver.get("http://%s:8088/" % cfg["lan_ip"])
        check(wait_for(lambda: driver.current_url.endswith("/rpc/set_all"), 30),
              "the page of another site posted its form (%s)" % driver.current_url)
    finally:
        site.shutdown()
    check(rpc(cfg, "get_option?friendlyname") == name and rpc(cfg, "get_option?webnodes") == nodes,
          "the page of another site changed no setting")
    check(not os.path.exists(os.path.join(cfg["data"], "evil.items")), "it wrote no backup")
    check(request(cfg, "GET", "/rpc/version")[0] == 200 and starts(cfg) == before, "it did not stop the server")
    # The icon as the browser takes it: shown as a picture, where one sent
    # as octet-stream would be offered as a download.
    driver.get("http://%s/favicon.ico" % box)
    shown = driver.execute_script("var i = document.images[0]; return [document.contentType, i ? i.naturalWidth : 0];")
    check(shown[0] == "image/x-icon" and shown[1] > 0, "the browser shows the icon as a picture (%r)" % (shown,))
    drain(driver)


# ---- what a stranger stores ----

# A page that changes a setting with whatever credentials the browser holds
# for the server, before it has loaded: when it runs, the change is made by
# the time the browser has the page.
PROBE = (b"<html><body><script>var x = new XMLHttpRequest();"
         b"x.open('GET', '/rpc/set_option?friendlyname=owned', false); x.send();"
         b"document.title = 'ran ' + x.status;</script></body></html>")

# Each item class with a media type of its own.
CLASSES = (("object.item.audioItem.musicTrack", "audio/mpeg"), ("object.item.imageItem.photo", "image/jpeg"),
           ("object.item.videoItem.movie", "video/mp4"))
# Types a browser runs or shows as a document of its own.
ACTIVE_TYPES = ("text/html; charset=utf-8", "application/xhtml+xml", "image/svg+xml", "text/xml",
                "application/javascript")


def soap(cfg, action, args):
    """A ContentDirectory action from this host: (status, {element: text})."""
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">%s</u:%s></s:Body></s:Envelope>' %
            (action, "".join("<%s>%s</%s>" % (k, escape(str(v)), k) for k, v in args), action))
    status, _, text = request(cfg, "POST", "/ContentDirectory/Control", {
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#%s"' % action}, body.encode())
    values = {}
    try:
        for e in ET.fromstring(text).iter():
            values[e.tag.split("}")[-1]] = e.text or ""
    except ET.ParseError:
        pass
    return status, values


def create_item(cfg, cls, mime):
    """CreateObject of an item in the wildcard container: (status, error
    code, object id, import address)."""
    elements = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
                'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
                '<item id="" parentID="DLNA.ORG_AnyContainer" restricted="0"><dc:title>zmprobe</dc:title>'
                '<upnp:class>%s</upnp:class><res protocolInfo="http-get:*:%s:*"></res></item></DIDL-Lite>' %
                (cls, escape(mime, {'"': "&quot;"})))
    status, values = soap(cfg, "CreateObject", [("ContainerID", "DLNA.ORG_AnyContainer"), ("Elements", elements)])
    uri = None
    if status == 200:
        res = ET.fromstring(values.get("Result", "<x/>").encode()).find(
            ".//{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}res")
        uri = res.get("importUri") if res is not None else None
    return status, int(values.get("errorCode", "0") or 0), values.get("ObjectID"), uri


def upload(cfg, uri, body, mime):
    return request(cfg, "POST", urllib.parse.urlsplit(uri).path, {"Content-Type": mime, "Expect": "100-continue"},
                   body)[0]


def stored_address(cfg, object_id):
    """The address Browse gives for the object's file, or None."""
    status, values = soap(cfg, "Browse", [("ObjectID", object_id), ("BrowseFlag", "BrowseMetadata"),
                                          ("Filter", "*"), ("StartingIndex", 0), ("RequestedCount", 0),
                                          ("SortCriteria", "")])
    if status != 200:
        return None
    res = ET.fromstring(values.get("Result", "<x/>").encode()).find(
        ".//{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}res")
    return res.text if res is not None else None


def check_stored_files(cfg):
    """The stranger stores pages where he can; returns the addresses of
    what he stored, for the owner's browser to open."""
    stored = []
    for cls, own in CLASSES:
        others = tuple(m for c, m in CLASSES if c != cls)
        for mime in ACTIVE_TYPES + others:
            status, code, object_id, uri = create_item(cfg, cls, mime)
            check(status == 500 and code == 712 and uri is None,
                  "CreateObject of %s as %s is refused with 712 (%d, %d)" % (cls, mime, status, code))
            # Taken all the same, it gets the page as a body of no type.
            if uri and upload(cfg, uri, PROBE, "application/octet-stream") == 200:
                stored.append(stored_address(cfg, object_id))
        status, code, object_id, uri = create_item(cfg, cls, own)
        check(status == 200 and uri, "CreateObject of %s as %s is taken (%d, %d)" % (cls, own, status, code))
        if cls != "object.item.imageItem.photo" or not uri:
            continue
        # The page as the body of a picture: refused when declared a page,
        # and served as a picture that no browser takes for more.
        status = upload(cfg, uri, PROBE, "text/html")
        check(status == 415, "an upload declared as a page is refused (%d)" % status)
        status = upload(cfg, uri, PROBE, own)
        check(status == 200, "the page as the body of a picture is stored (%d)" % status)
        address = stored_address(cfg, object_id)
        check(address is not None, "Browse gives the stored picture's address")
        if address:
            stored.append(address)
            status, headers, text = request(cfg, "GET", urllib.parse.urlsplit(address).path)
            check(status == 200 and "<script>" in text and headers.get("content-type") == own and
                  headers.get("x-content-type-options") == "nosniff",
                  "the stored page is served as a picture with nosniff (%d, %r, %r)" % (
                      status, headers.get("content-type"), headers.get("x-content-type-options")))
    return [a for a in stored if a]


def check_stored_files_inert(cfg, driver, stored, auth):
    """The owner's browser, holding the credentials, opens each stored file."""
    name = rpc(cfg, "get_option?friendlyname", auth)
    for address in stored:
        driver.get(address)
        shown = driver.execute_script("return [document.contentType, document.title];")
        check(rpc(cfg, "get_option?friendlyname", auth) == name and not shown[1].startswith("ran"),
              "opening %s with the owner's credentials changed nothing (%r)" % (address, shown))
    drain(driver)


# ---- the browser ----

def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-proxy-server"):
        options.add_argument(argument)
    options.binary_location = "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(60)
    driver.implicitly_wait(0)
    return driver


class Traffic:
    """The server's answers the browser saw (url, status), requests that
    failed (url, error) and console lines (level, text), read from the
    browser's logs as they come."""

    def __init__(self):
        self.answers, self.failed, self.console, self.sent = [], [], [], []

    def read(self, driver):
        for entry in driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            params = message.get("params", {})
            if message.get("method") == "Network.requestWillBeSent":
                self.sent.append((params["request"]["method"], params["request"]["url"], params["requestId"]))
            elif message.get("method") == "Network.responseReceived":
                self.answers.append((params["response"]["url"], params["response"]["status"]))
            elif message.get("method") == "Network.loadingFailed":
                url = next((u for _, u, i in self.sent if i == params["requestId"]), "?")
                self.failed.append((url, params.get("errorText", "")))
        for entry in driver.get_log("browser"):
            self.console.append((entry["level"], entry["message"]))

    def saw(self, method, path):
        return any(m == method and urllib.parse.urlsplit(u).path + (
            "?" + urllib.parse.urlsplit(u).query if urllib.parse.urlsplit(u).query else "") == path
                   for m, u, _ in self.sent)


def drain(driver):
    driver.get_log("performance")
    driver.get_log("browser")


def status_text(driver):
    from selenium.webdriver.common.by import By
    return driver.find_element(By.ID, "status").text


def click_and_confirm(driver, element_id):
    from selenium.webdriver.common.by import By
    driver.find_element(By.ID, element_id).click()
    alert = wait_for(lambda: alert_or_none(driver), 20)
    if alert:
        alert.accept()
    return alert is not None


def alert_or_none(driver):
    from selenium.common.exceptions import NoAlertPresentException
    try:
        return driver.switch_to.alert
    except NoAlertPresentException:
        return None


def settings_shown(driver, names):
    """True when every setting has its row with its help text."""
    return driver.execute_script(
        "return arguments[0].every(function (n) { var h = document.getElementById('help-' + n);"
        " return h && h.textContent.length > 0 && h.textContent !== n; });", names)


def check_page_traffic(traffic, allowed, what):
    """No console error and no failed answer on the server's pages but the
    allowed ones: (url part, status or error text, reason)."""
    def expected(url, outcome):
        return any(part in url and outcome == code for part, code, _ in allowed)
    bad = [(u, s) for u, s in traffic.answers if s >= 400 and not expected(u, s)]
    check(not bad, "%s: no answer of the server's pages is an error: %s" % (what, bad))
    failed = [(u, e) for u, e in traffic.failed if not expected(u, e)]
    check(not failed, "%s: no request failed: %s" % (what, failed))
    errors = [t for level, t in traffic.console if level == "SEVERE" and
              not any(part in t and (str(code) in t or str(code) == "") for part, code, _ in allowed)]
    check(not errors, "%s: no console error: %s" % (what, errors))


def check_owner_page(cfg, driver, names):
    from selenium.webdriver.common.by import By
    base = "http://%s:%d" % (cfg["box_ip"], cfg["port"])
    traffic = Traffic()
    driver.get(base + "/config")
    check(wait_for(lambda: settings_shown(driver, names), 60), "every one of the %d settings shows its help" % len(
        names))
    # Browsers ask every site for this icon (headless Chromium does not, so
    # it is asked here); a 404 for it shows in the console of every page.
    status, headers, _ = request(cfg, "GET", "/favicon.ico")
    check(status == 200 and headers.get("content-type") == "image/x-icon",
          "the icon browsers ask for is served as an icon (%d, %r)" % (status, headers.get("content-type")))
    traffic.read(driver)
    check(all(traffic.saw("GET", "/rpc/translate_help?" + n) for n in names), "the help comes from translate_help")

    clients = driver.find_element(By.ID, "clients")
    heads = [e.text for e in clients.find_elements(By.CSS_SELECTOR, "th")]
    cells = [e.text for e in clients.find_elements(By.CSS_SELECTOR, "td")]
    check("MAC address" in heads and cfg["client_mac"] in cells and "##########" not in clients.text,
          "the clients box names each field: %r" % heads[:9])

    # Save: one value taken, one cut at markup, and refused ones: a language
    # without translation, a port past 65535 and a size that is no number.
    kept = {name: rpc(cfg, "get_option?" + name) for name in ("httpport", "uploadmaxsize")}
    for name, value in (("friendlyname", "Den <b>media</b>"), ("language", "xx"), ("webnodes", "MP"),
                        ("httpport", "70000"), ("uploadmaxsize", "xyz")):
        field = driver.find_element(By.ID, "setting-" + name)
        field.clear()
        field.send_keys(value)
    driver.find_element(By.ID, "save").click()
    check(wait_for(lambda: "restart" in status_text(driver), 30), "the save names a pending restart")
    shown = status_text(driver)
    check("Saved: webnodes." in shown and 'friendlyname (stored as "Den ")' in shown and "Refused: " in shown and
          all('%s (kept: "%s")' % (name, value) in shown.split("Refused: ", 1)[1]
              for name, value in [("language", "en")] + list(kept.items())),
          "the save shows each outcome: %r" % shown)
    check(rpc(cfg, "get_option?webnodes") == "MP" and rpc(cfg, "get_option?language") == "en" and
          all(rpc(cfg, "get_option?" + name) == value for name, value in kept.items()),
          "the server keeps what the page says")
    traffic.read(driver)
    check(traffic.saw("POST", "/rpc/set_all"), "Save sends set_all")

    driver.find_element(By.ID, "rescan").click()
    check(wait_for(lambda: status_text(driver) == "Rescan: done.", 30), "Rescan shows its outcome")
    traffic.read(driver)
    check(traffic.saw("GET", "/rpc/rescan"), "Rescan sends rescan")

    before = starts(cfg)
    check(click_and_confirm(driver, "stop"), "Stop asks first")
    check(wait_for(lambda: "Stop failed (403" in status_text(driver), 30),
          "Stop without a password is refused from the network: %r" % status_text(driver))
    traffic.read(driver)
    check(traffic.saw("GET", "/rpc/stop") and request(cfg, "GET", "/rpc/version")[0] == 200,
          "Stop sent stop and the server still runs")

    check(click_and_confirm(driver, "restart"), "Restart asks first")
    check(wait_for(lambda: status_text(driver) == "The server has restarted.", 120),
          "the page sees the server come back: %r" % status_text(driver))
    traffic.read(driver)
    check(traffic.saw("GET", "/rpc/restart") and starts(cfg) == before + 1,
          "Restart sent restart and the launcher started the server again (%d starts)" % starts(cfg))
    check(wait_for(lambda: settings_shown(driver, names), 60), "the settings are shown again")
    traffic.read(driver)
    # The stop refused above is meant; while the server restarts, the page's
    # questions for its version find nobody listening.
    check_page_traffic(traffic, [("/rpc/stop", 403, "refused from the network"),
                                 ("/rpc/version", "net::ERR_CONNECTION_REFUSED", "the server restarts"),
                                 ("/rpc/version", "net::ERR_CONNECTION_RESET", "the server restarts"),
                                 ("/rpc/version", "net::ERR_EMPTY_RESPONSE", "the server restarts")],
                       "without credentials")


def check_credentials(cfg, driver, names):
    from selenium.webdriver.common.by import By
    base = "http://%s:%d" % (cfg["box_ip"], cfg["port"])
    # Without credentials, who may reach the box is set on the device only:
    # the page from the network shows the credentials refused.
    traffic = Traffic()
    driver.get(base + "/config")
    check(wait_for(lambda: settings_shown(driver, names), 60), "the page is shown before credentials are set")
    for name, value in (("accessuser", "admin"), ("accesspwd", "secret")):
        field = driver.find_element(By.ID, "setting-" + name)
        field.clear()
        field.send_keys(value)
    driver.find_element(By.ID, "save").click()
    check(wait_for(lambda: 'Refused: accessuser (kept: ""), accesspwd.' in status_text(driver), 30),
          "credentials from the network are refused: %r" % status_text(driver))
    traffic.read(driver)
    check_page_traffic(traffic, [], "setting credentials from the network")
    check(request(cfg, "GET", "/rpc/get_option?friendlyname")[0] == 200 and "accesspwd=:" not in ini_text(cfg),
          "the network is not shut out")
    # The owner sets them on the device.
    for command in ("set_option?accessuser=admin", "set_option?accesspwd=secret"):
        check(on_device(cfg, command) != "", "%s on the device" % command)
    auth = {"Authorization": "Basic YWRtaW46c2VjcmV0"}
    check(request(cfg, "GET", "/rpc/get_option?friendlyname")[0] == 401, "now the network needs them")
    check(request(cfg, "GET", "/rpc/set_option?accesspwd=other")[0] == 401, "changing them needs them")
    answer = rpc(cfg, "set_option?accessuser=admin", auth)
    check(answer == "admin", "with them the owner changes settings (%r)" % answer)
    stored = rpc(cfg, "get_option?accesspwd", auth)
    check(stored.startswith("::") and "secret" not in stored and "secret" not in ini_text(cfg),
          "the password is kept and shown in its stored form only")

    # What a stranger stores, opened where the owner's credentials are open.
    stored = check_stored_files(cfg)
    driver.get(base.replace("http://", "http://admin:secret@") + "/config")
    check(wait_for(lambda: settings_shown(driver, names), 60), "the owner's page with credentials is shown")
    check_stored_files_inert(cfg, driver, stored, auth)

    # The page with credentials, then Stop: the owner's stop from the network.
    traffic = Traffic()
    driver.get(base.replace("http://", "http://admin:secret@") + "/config")
    check(wait_for(lambda: settings_shown(driver, names), 60), "with credentials every setting shows its help")
    before = starts(cfg)
    check(click_and_confirm(driver, "stop"), "Stop asks first")
    check(wait_for(lambda: status_text(driver).startswith("Stop: done."), 30),
          "Stop with credentials is done: %r" % status_text(driver))
    check(wait_for(lambda: request(cfg, "GET", "/rpc/version")[0] == 0, 30), "the server has stopped")
    traffic.read(driver)
    check(traffic.saw("GET", "/rpc/stop") and starts(cfg) == before, "Stop sent stop and nothing started it again")
    check_page_traffic(traffic, [], "with credentials")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    cfg = json.load(open(sys.argv[1]))
    check(wait_for(lambda: request(cfg, "GET", "/rpc/version")[0] == 200, 60), "the server answers the network")
    names = [line.split("=", 1)[0] for line in rpc(cfg, "get_all").split("\r\n") if "=" in line]
    check(len(names) > 50, "get_all lists the settings (%d)" % len(names))
    check_stranger(cfg)
    driver = browser()
    try:
        check_drive_by(cfg, driver)
        check_owner_page(cfg, driver, names)
        check_credentials(cfg, driver, names)
    finally:
        driver.quit()
    print("OK" if not failures else "FAILED: %d" % len(failures), flush=True)


if __name__ == "__main__":
    main()
